#pragma once

#include <cstddef>

#include "dir_search.h"

// Plain file operations, as the platform gives them. The fields of the
// files are the platform layer's own: the code above reads none of them.

struct InputFile {
    int fd = -1;                     // a descriptor (of the C runtime on Win32)
    unsigned long long end = ~0ull;  // where reading stops: the size at open, or the end a read found
    unsigned long long offset = 0;   // where the next read starts
    bool regular = false;            // known to be a regular file
    bool short_read_is_end = false;  // POSIX: as its directory's DirHandle says
};

// What input_read gives for a file that turns out not to be a regular one.
inline constexpr long input_not_regular = -2;

struct OutputFile {
    int fd = -1;           // a descriptor (of the C runtime on Win32)
    bool created = false;  // nothing of its name was there: the open made its directory entry
};

// 0 with *file open if `name` in dir can be opened for reading, else -1.
// Never follows a link and never waits (on a FIFO, say). Where the platform
// knows the size at no cost, reading ends there, as the file was when opened.
int input_open_in(DirHandle dir, const char* name, InputFile* file);

// The number of bytes read into buffer, 0 at the end of the file (without
// a call to the system where the end is known from the open, or on POSIX
// from a short read that ended off a page boundary where the directory's
// file system reads short only at the end), -1 on
// error, or input_not_regular when the file is no regular file (a FIFO, a
// socket, a directory or a device swapped in for one): then nothing read
// from it may be used, and the first read, before any byte is handed out,
// is where that is found for all but a device that gives less than a block.
long input_read(InputFile& file, char* buffer, std::size_t size);

void input_close(InputFile file);

// 0 with *file open on path, created or emptied, else -1. Only a regular
// file is emptied and written (or a new one made), never through a symbolic
// link: a link, a FIFO, a device or a directory of that name is refused,
// and nothing is emptied or written through it. On POSIX what is already
// there is refused before it is opened, and a file swapped in meanwhile
// after its open. On Win32 it is opened as itself and refused once its kind
// is known, so a device is opened first; a read-only file and a reparse
// point that holds no data are refused too, and a file whose data a filter
// keeps is written through the filter. A file with other hard links is a
// regular file like any. Never waits (for a reader of a FIFO, say), and
// never takes descriptor 0, 1 or 2.
int output_create(const char* path, OutputFile* file);

// 0 when all of data was written, else -1.
int output_write(OutputFile file, const char* data, std::size_t size);

// 0 when the file now ends after its first `size` bytes and the next write
// goes there, else -1.
int output_truncate(OutputFile file, unsigned long long size);

// 0 when what was written to the file is on the disk, as a power cut would
// find it: its bytes and its length, else -1 (a disk error, or a network or
// thin file system out of room only now). A file system or driver with no
// flush at all counts as flushed: EINVAL on POSIX, ERROR_INVALID_FUNCTION on
// Win32, and no other error. Costs a wait for the disk: once a file, not
// once a write.
int output_flush(OutputFile file);

// 0 when the file was closed with everything written to it, else -1.
int output_close(OutputFile file);

// 0 when the names in the directory at path, a new file's among them, are
// on the disk as a power cut would find them, else -1. A file's own flush
// does not take its name with it on POSIX: a file output_create made is
// found after a power cut only once this has been done too. A file system
// with no flush counts as flushed, as for output_flush.
int directory_flush(const char* path);

// 0 if this call created path as a new empty file (readable and writable),
// -1 if anything of that name exists or the file cannot be made.
int file_create_exclusive(const char* path);

// 0 if path was removed, -1 otherwise.
int file_remove(const char* path);

// 0 if `name` in dir was removed, -1 otherwise. Never removes a directory.
int file_remove_in(DirHandle dir, const char* name);
