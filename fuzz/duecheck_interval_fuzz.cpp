// duecheck's interval argument and unit against a plain reading of the
// rules, done in 128 bits and clamped to 64 at the end: the number at the
// start of the argument, scaled by the unit that the first character of the
// units argument names. The input is the interval argument, then, after a
// NUL, the units argument; without a NUL there is no units argument.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "duecheck.h"

namespace {

using Wide = __int128;

constexpr Wide int64_min = INT64_MIN;
constexpr Wide int64_max = INT64_MAX;

Wide clamped(Wide value)
{
    return value < int64_min ? int64_min : value > int64_max ? int64_max : value;
}

bool is_white(char c)
{
    return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
}

// Digits past 2^64 can no longer change the clamped value, so the magnitude
// stops growing there.
std::int64_t reference_number(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && is_white(text[at]))
        ++at;
    bool minus = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        minus = text[at++] == '-';
    Wide magnitude = 0;
    const Wide cap = Wide{1} << 64;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        magnitude = magnitude * 10 + (text[at] - '0');
        if (magnitude > cap)
            magnitude = cap;
    }
    return static_cast<std::int64_t>(clamped(minus ? -magnitude : magnitude));
}

// 0 when the units argument names no unit.
Wide unit_seconds(const std::string* units)
{
    if (units == nullptr)
        return 1;
    switch (units->empty() ? '\0' : (*units)[0]) {
    case 'd':
    case 'D':
        return 86400;
    case 'h':
    case 'H':
        return 3600;
    case 'm':
    case 'M':
        return 60;
    case 's':
    case 'S':
        return 1;
    default:
        return 0;
    }
}

[[noreturn]] void disagree(const std::string& interval, const std::string* units, const char* what)
{
    std::fprintf(stderr, "duecheck_interval disagrees (%s) on \"%s\" \"%s\"\n", what, interval.c_str(),
                 units == nullptr ? "(none)" : units->c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t nul = input.find('\0');
    std::string interval = input.substr(0, nul);
    std::string units_text;
    if (nul != std::string::npos) {
        units_text = input.substr(nul + 1);
        units_text.resize(std::string_view(units_text.c_str()).size());
    }
    const std::string* units = nul == std::string::npos ? nullptr : &units_text;

    Wide unit = unit_seconds(units);
    const std::int64_t untouched = 1234567;
    std::int64_t seconds = untouched;
    int result = duecheck_interval(interval.c_str(), units == nullptr ? nullptr : units->c_str(), &seconds);
    if ((result == 0) != (unit != 0))
        disagree(interval, units, unit != 0 ? "refused" : "accepted");
    std::int64_t expected =
        unit != 0 ? static_cast<std::int64_t>(clamped(reference_number(interval) * unit)) : untouched;
    if (seconds != expected)
        disagree(interval, units, "seconds");
    return 0;
}
