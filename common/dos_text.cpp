#include "dos_text.h"

#include <cstring>

namespace {

// A write that fails may have put part of the buffer in the file, ending
// in a line cut short: that is cut off again, best effort, so that the file
// holds whole lines whatever else went wrong.
void flush(DosTextWriter& writer)
{
    if (writer.used > 0 && !writer.failed) {
        if (output_write(writer.file, writer.buffer, writer.used) == 0) {
            writer.lines_out = writer.line_start;
        } else {
            writer.failed = true;
            (void)output_truncate(writer.file, writer.lines_out);
        }
    }
    writer.flushed += writer.used;
    writer.used = 0;
}

}  // namespace

void dos_writer_put(DosTextWriter& writer, const char* text, std::size_t size)
{
    while (size > 0) {
        if (writer.used == DosTextWriter::capacity)
            flush(writer);
        std::size_t room = DosTextWriter::capacity - writer.used;
        std::size_t chunk = size < room ? size : room;
        std::memcpy(writer.buffer + writer.used, text, chunk);
        writer.used += chunk;
        text += chunk;
        size -= chunk;
    }
}

void dos_writer_end_line(DosTextWriter& writer)
{
    dos_writer_put(writer, "\r\n", 2);
    writer.line_start = writer.flushed + writer.used;
}

void dos_writer_put_lines(DosTextWriter& writer, const char* text, std::size_t size)
{
    dos_writer_put(writer, text, size);
    writer.line_start = writer.flushed + writer.used;
}

void dos_writer_drop_line(DosTextWriter& writer)
{
    if (writer.line_start >= writer.flushed) {
        writer.used = static_cast<std::size_t>(writer.line_start - writer.flushed);
        return;
    }
    writer.used = 0;
    if (!writer.failed && output_truncate(writer.file, writer.line_start) != 0)
        writer.failed = true;
    writer.flushed = writer.line_start;
}

int dos_writer_close(DosTextWriter& writer)
{
    flush(writer);
    // A file that failed is not flushed: it is reported as unwritten anyway.
    if (!writer.failed && output_flush(writer.file) != 0)
        writer.failed = true;
    bool closed = output_close(writer.file) == 0;
    writer.file = OutputFile{};
    return (writer.failed || !closed) ? -1 : 0;
}
