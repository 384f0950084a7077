// The reader of hourgate's argument against a plain reading of the seven
// steps: it accepts exactly what the reading accepts, with the same four
// numbers, and leaves the window alone when it refuses.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "window.h"

namespace {

struct Reading {
    bool accepted = false;
    std::int16_t numbers[4] = {};
};

bool is_white(char c)
{
    return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
}

// The number at text[at], kept to 16 bits the long way round: the signed
// value, then its remainder modulo 65536 moved into -32768..32767.
bool read_number(std::string_view text, std::size_t& at, std::int16_t& out)
{
    while (at < text.size() && is_white(text[at]))
        ++at;
    bool minus = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        minus = text[at++] == '-';
    if (at == text.size() || text[at] < '0' || text[at] > '9')
        return false;
    std::int64_t magnitude = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        magnitude = magnitude * 10 + (text[at++] - '0');
        if (magnitude > 4294967295) {
            out = minus ? 0 : -1;
            return true;
        }
    }
    std::int64_t value = minus ? -magnitude : magnitude;
    std::int64_t low = ((value % 65536) + 65536) % 65536;
    out = static_cast<std::int16_t>(low >= 32768 ? low - 65536 : low);
    return true;
}

Reading reference_read(std::string_view text)
{
    Reading reading;
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at == text.size() || text[at] != ":-:"[i - 1])
                return reading;
            ++at;
        }
        if (!read_number(text, at, reading.numbers[i]))
            return reading;
    }
    reading.accepted = true;
    return reading;
}

[[noreturn]] void disagree(const std::string& text, const char* what)
{
    std::fprintf(stderr, "window_read disagrees (%s) on \"%s\"\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An argument is a C string: it ends at the first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::string_view(text.c_str()).size());
    Reading expected = reference_read(text);
    const Window untouched{111, 222, 333, 444};
    Window window = untouched;
    int result = window_read(text.c_str(), &window);
    if ((result == 0) != expected.accepted)
        disagree(text, expected.accepted ? "refused" : "accepted");
    const Window& want = expected.accepted ? Window{expected.numbers[0], expected.numbers[1], expected.numbers[2],
                                                   expected.numbers[3]}
                                           : untouched;
    if (window.start_hour != want.start_hour || window.start_minute != want.start_minute ||
        window.end_hour != want.end_hour || window.end_minute != want.end_minute)
        disagree(text, "numbers");
    return 0;
}
