#include "scan.h"

#include <cstring>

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

}  // namespace

void scan_block(ArticleScan& scan, const char* data, std::size_t size, DosTextWriter& history)
{
    const char* p = data;
    const char* end = data + size;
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
            if (is_space(*p)) {
                ++p;
            } else if (*p == '\n') {
                ++p;
                scan.state = ArticleScan::State::matching;
                scan.matched = 0;
            } else {
                scan.state = ArticleScan::State::value;
            }
            break;
        case ArticleScan::State::value:
        case ArticleScan::State::rest_of_line: {
            const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* stop = line_end == nullptr ? end : line_end;
            if (scan.state == ArticleScan::State::value) {
                put_without_cr(history, p, static_cast<std::size_t>(stop - p));
                if (line_end != nullptr)
                    dos_writer_end_line(history);
            }
            p = stop;
            if (line_end != nullptr) {
                ++p;
                scan.state = ArticleScan::State::matching;
                scan.matched = 0;
            }
            break;
        }
        }
    }
}

void scan_finish(ArticleScan& scan, DosTextWriter& history)
{
    if (scan.state == ArticleScan::State::value)
        dos_writer_end_line(history);
    scan = ArticleScan{};
}
