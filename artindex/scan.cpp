#include "scan.h"

#include "scan_search.h"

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

void start_line(ArticleScan& scan)
{
    scan.state = ArticleScan::State::matching;
    scan.matched = 0;
}

// scan_block_with on a copy of the state that nothing else can see, so that
// it stays in registers and not in memory that the writer's calls might
// change.
bool scan_forward(const LineSearch& search, ArticleScan& scan, const char* p, const char* const end,
                  DosTextWriter& history)
{
    while (p < end) {
        switch (scan.state) {
        case ArticleScan::State::matching:
            while (p < end) {
                char c = *p++;
                if (c == '\r')
                    continue;
                if (c == dos_end_of_file)
                    return true;
                if (c == '\n')
                    scan.matched = 0;
                else if (fold(c) != header_name[scan.matched]) {
                    scan.state = ArticleScan::State::rest_of_line;
                    break;
                } else if (++scan.matched == header_length) {
                    scan.state = ArticleScan::State::before_value;
                    break;
                }
            }
            break;
        case ArticleScan::State::before_value:
            for (; p < end && is_space(*p); ++p) {
            }
            if (p == end)
                break;
            if (*p == dos_end_of_file)
                return true;
            if (*p == '\n') {
                start_line(scan);
                ++p;
            } else {
                scan.state = ArticleScan::State::value;
            }
            break;
        case ArticleScan::State::value: {
            const char* stop = search.find_value_stop(p, end);
            dos_writer_put(history, p, static_cast<std::size_t>(stop - p));
            p = stop;
            if (p == end)
                break;
            char c = *p++;
            if (c == dos_end_of_file)
                return true;
            if (c == '\n') {
                dos_writer_end_line(history);
                start_line(scan);
            }
            break;
        }
        case ArticleScan::State::rest_of_line: {
            const char* hit = search.find_line(p, end);
            if (hit == end) {
                p = end;
                break;
            }
            if (*hit == dos_end_of_file)
                return true;
            p = hit + 1;
            start_line(scan);
            break;
        }
        }
    }
    return false;
}

}  // namespace

// The scan only moves forward: a search stops where the state must change
// and nothing before p is read again, so however the bytes lie each is read
// a bounded number of times (a search looks ahead by less than 64 bytes).
bool scan_block_with(const LineSearch& search, ArticleScan& scan, const char* data, std::size_t size,
                     DosTextWriter& history)
{
    ArticleScan local = scan;
    bool ended = scan_forward(search, local, data, data + size, history);
    scan = local;
    return ended;
}

bool scan_block(ArticleScan& scan, const char* data, std::size_t size, DosTextWriter& history)
{
    static const LineSearch& fastest = *line_searches().front();
    return scan_block_with(fastest, scan, data, size, history);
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
