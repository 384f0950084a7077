/*
 * Copies the values of Message-ID lines from an article fed in blocks into a history writer, one
 * line each. A four-state machine matches the name, skips white space, copies the value, or skips
 * ahead to a line worth matching. ArticleScan carries the state between blocks, so a name or value
 * may be split anywhere. After the last block, scan_finish or scan_abandon settles a value still
 * open and resets the scan for the next article.
 */
#include "scan.h"

#include "ascii.h"
#include "scan_search.h"

namespace {

constexpr char header_name[] = "message-id:";
constexpr int header_length = sizeof header_name - 1;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// The scan only moves forward: a search stops where the state must change
// and nothing before p is read again, so however the bytes lie each is read
// a bounded number of times (a search looks ahead by less than 64 bytes).
// The state lives in locals, which stay in registers, and goes back to scan
// at the end of the block.
bool scan_block_with(const LineSearch& search, ArticleScan& scan, const char* data, std::size_t size,
                     DosTextWriter& history)
{
    using State = ArticleScan::State;
    State state = scan.state;
    int matched = scan.matched;
    auto leave = [&](bool ended) {
        scan.state = state;
        scan.matched = matched;
        return ended;
    };
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        switch (state) {
        case State::matching:
            while (p < end) {
                char c = *p++;
                // matched stays as it is, so a CR inside the name does not break the match.
                if (c == '\r')
                    continue;
                if (c == dos_end_of_file)
                    return leave(true);
                if (c == '\n')
                    matched = 0;
                else if (ascii_lower(c) != header_name[matched]) {
                    // c is no line feed here, so the search for the next line can start after it.
                    state = State::rest_of_line;
                    break;
                } else if (++matched == header_length) {
                    state = State::before_value;
                    break;
                }
            }
            break;
        case State::before_value:
            for (; p < end && is_space(*p); ++p) {
            }
            if (p == end)
                break;
            if (*p == dos_end_of_file)
                return leave(true);
            if (*p == '\n') {
                // A line with no value leaves nothing in the history.
                state = State::matching;
                matched = 0;
                ++p;
            } else {
                // p stays on this byte, the first of the value.
                state = State::value;
            }
            break;
        case State::value: {
            const char* stop = search.find_value_stop(p, end);
            dos_writer_put(history, p, static_cast<std::size_t>(stop - p));
            p = stop;
            if (p == end)
                break;
            char c = *p++;
            // The state stays value, so scan_finish still ends the line. A CR matches neither test
            // and is dropped: "a\rb" comes out as "ab".
            if (c == dos_end_of_file)
                return leave(true);
            if (c == '\n') {
                dos_writer_end_line(history);
                state = State::matching;
                matched = 0;
            }
            break;
        }
        case State::rest_of_line: {
            const char* hit = search.find_line(p, end);
            // No line feed ended the block, so the next block goes on skipping the same line.
            if (hit == end) {
                p = end;
                break;
            }
            if (*hit == dos_end_of_file)
                return leave(true);
            p = hit + 1;
            state = State::matching;
            matched = 0;
            break;
        }
        }
    }
    return leave(false);
}

bool scan_block(ArticleScan& scan, const char* data, std::size_t size, DosTextWriter& history)
{
    // Chosen once, on the first call.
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
    // Only the open line goes; values already ended stay in the history.
    if (scan.state == ArticleScan::State::value)
        dos_writer_drop_line(history);
    scan = ArticleScan{};
}
