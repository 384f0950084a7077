#include "scan_search.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint64_t low_bits = 0x0101010101010101ull;
constexpr std::uint64_t high_bits = 0x8080808080808080ull;

std::uint64_t load_word(const char* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Nonzero when some byte of word equals c. Only whether it is zero counts:
// the bits above the first such byte may be wrong.
std::uint64_t has_byte(std::uint64_t word, unsigned char c)
{
    std::uint64_t x = word ^ (low_bits * c);
    return (x - low_bits) & ~x & high_bits;
}

bool may_begin_header(char c)
{
    return c == 'M' || c == 'm' || c == '\r';
}

bool is_line_hit(const char* p, const char* end)
{
    return *p == dos_end_of_file || (*p == '\n' && (p + 1 == end || may_begin_header(p[1])));
}

bool is_value_stop(char c)
{
    return c == '\n' || c == '\r' || c == dos_end_of_file;
}

}  // namespace

const char* portable_find_line(const char* p, const char* end)
{
    // A word is looked at closer only when it holds a line feed or a Ctrl-Z;
    // the byte after the word is there to look at (one byte is kept back).
    while (end - p > 8) {
        std::uint64_t word = load_word(p);
        if ((has_byte(word, '\n') | has_byte(word, static_cast<unsigned char>(dos_end_of_file))) != 0) {
            for (const char* q = p; q < p + 8; ++q) {
                if (is_line_hit(q, end))
                    return q;
            }
        }
        p += 8;
    }
    for (; p < end; ++p) {
        if (is_line_hit(p, end))
            return p;
    }
    return end;
}

const char* portable_find_value_stop(const char* p, const char* end)
{
    while (end - p >= 8) {
        std::uint64_t word = load_word(p);
        if ((has_byte(word, '\n') | has_byte(word, '\r') |
             has_byte(word, static_cast<unsigned char>(dos_end_of_file))) != 0)
            break;
        p += 8;
    }
    for (; p < end; ++p) {
        if (is_value_stop(*p))
            return p;
    }
    return end;
}

const LineSearch portable_line_search = {"portable", portable_find_line, portable_find_value_stop};
