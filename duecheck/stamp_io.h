#pragma once

#include <cstddef>

// The stamp file, as the platform gives it.

struct StampInput {
    int fd = -1;
};

// 0 with *input open on path for reading, else -1 (missing, unreadable).
// Never waits, not even on a FIFO without a writer.
int stamp_input_open(const char* path, StampInput* input);

// The number of bytes read into buffer, 0 at the end of the file, -1 on error.
long stamp_input_read(StampInput input, char* buffer, std::size_t size);

void stamp_input_close(StampInput input);

// 0 when path was opened for writing (created, or its old content replaced),
// all of data written to it and flushed to the disk, and the file closed
// cleanly; -1 otherwise, a failed flush as a failed write.
// Only a regular file is written (or a new one made; on Win32 also one
// whose data a filter keeps): a symbolic link or anything else of that name
// is refused untouched, without waiting (on Win32 a device is opened before
// it is refused). A write that fails leaves the old stamp whole: one that
// cannot fit under a file-size limit (POSIX) is not begun, and one that
// stops part way has the old bytes written back, or where they cannot be
// (a stamp that may not be read, or one a filter keeps on Win32) leaves the
// stamp empty (on POSIX removed, where even that fails), never a mix of
// old and new. A stamp made by the call and not written is removed again.
int stamp_file_write(const char* path, const char* data, std::size_t size);
