#include "scan.h"

#include <cstring>

#include "byte_search.h"

namespace {

constexpr char header_name[] = "message-id:";
constexpr int header_length = sizeof header_name - 1;

char fold(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Where the state machine must look again after skipping from p: the start
// of the next line that holds a colon (only such a line can begin with the
// header name), or, when no later line in [p, end) has one, the start of the
// last line begun in it. end when p's line runs to the end. The line that p
// stands in is skipped whole.
const char* next_line_to_examine(const char* p, const char* end)
{
    const char* from = p;
    for (;;) {
        const char* colon = static_cast<const char*>(std::memchr(from, ':', static_cast<std::size_t>(end - from)));
        const char* search_end = colon == nullptr ? end : colon;
        const char* line_feed = find_last_byte(p, '\n', static_cast<std::size_t>(search_end - p));
        if (line_feed != nullptr)
            return line_feed + 1;
        if (colon == nullptr)
            return end;
        from = colon + 1;
    }
}

// Copies text to the history with its CRs left out.
void put_without_cr(DosTextWriter& history, const char* text, std::size_t size)
{
    while (size > 0) {
        const char* cr = static_cast<const char*>(std::memchr(text, '\r', size));
        std::size_t run = cr == nullptr ? size : static_cast<std::size_t>(cr - text);
        dos_writer_put(history, text, run);
        if (cr == nullptr)
            return;
        text += run + 1;
        size -= run + 1;
    }
}

void start_line(ArticleScan& scan)
{
    scan.state = ArticleScan::State::matching;
    scan.matched = 0;
}

}  // namespace

bool scan_block(ArticleScan& scan, const char* data, std::size_t size, DosTextWriter& history)
{
    const char* eof = static_cast<const char*>(std::memchr(data, dos_end_of_file, size));
    const char* p = data;
    const char* end = eof != nullptr ? eof : data + size;
    while (p < end) {
        switch (scan.state) {
        case ArticleScan::State::matching: {
            char c = *p++;
            if (c == '\r')
                break;
            if (c == '\n')
                scan.matched = 0;
            else if (fold(c) != header_name[scan.matched])
                scan.state = ArticleScan::State::rest_of_line;
            else if (++scan.matched == header_length)
                scan.state = ArticleScan::State::before_value;
            break;
        }
        case ArticleScan::State::before_value:
            if (*p == '\n')
                start_line(scan);
            else if (!is_space(*p)) {
                scan.state = ArticleScan::State::value;
                break;
            }
            ++p;
            break;
        case ArticleScan::State::value: {
            const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* stop = line_end == nullptr ? end : line_end;
            put_without_cr(history, p, static_cast<std::size_t>(stop - p));
            p = stop;
            if (line_end != nullptr) {
                dos_writer_end_line(history);
                start_line(scan);
                ++p;
            }
            break;
        }
        case ArticleScan::State::rest_of_line: {
            const char* next = next_line_to_examine(p, end);
            if (next != end || end[-1] == '\n')
                start_line(scan);
            p = next;
            break;
        }
        }
    }
    return eof != nullptr;
}

void scan_finish(ArticleScan& scan, DosTextWriter& history)
{
    if (scan.state == ArticleScan::State::value)
        dos_writer_end_line(history);
    scan = ArticleScan{};
}

void scan_abandon(ArticleScan& scan, DosTextWriter& history)
{
    if (scan.state == ArticleScan::State::value)
        dos_writer_drop_line(history);
    scan = ArticleScan{};
}
