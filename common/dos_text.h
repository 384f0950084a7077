#pragma once

#include <cstddef>

#include "file_io.h"

// DOS text files: lines end in CR LF, a Ctrl-Z byte ends the contents, and
// on reading every CR is dropped wherever it stands.

inline constexpr char dos_end_of_file = '\x1a';

// Writes a DOS text file through a large buffer. Write errors are kept and
// reported by dos_writer_close; the file is cut back, where it can be, to
// the whole lines written before the error.
struct DosTextWriter {
    static constexpr std::size_t capacity = 64 * 1024;
    OutputFile file;
    bool failed = false;
    std::size_t used = 0;
    unsigned long long flushed = 0;     // bytes handed to the file so far
    unsigned long long line_start = 0;  // where the current line begins in the file
    unsigned long long lines_out = 0;   // the end of the whole lines known to be in the file
    char buffer[capacity];
};

// Appends text that holds no line feed.
void dos_writer_put(DosTextWriter& writer, const char* text, std::size_t size);

// Ends the current line with CR LF.
void dos_writer_end_line(DosTextWriter& writer);

// Appends whole lines, each already ending in CR LF, after a line end.
void dos_writer_put_lines(DosTextWriter& writer, const char* text, std::size_t size);

// Takes back what was put since the last line end, so that a line cut short
// leaves nothing behind. A part already written out is cut off the file; if
// that fails, the writer counts as failed.
void dos_writer_drop_line(DosTextWriter& writer);

// 0 when everything was written, flushed to the disk (output_flush) and
// the file closed cleanly, else -1. The file is closed either way.
int dos_writer_close(DosTextWriter& writer);
