/*
 * Reads a number one character at a time through a small state machine, so callers can feed it
 * from a string or from file blocks cut at any point.
 */
#include "number.h"

namespace {

// The magnitude of INT64_MIN, one more than INT64_MAX.
constexpr std::uint64_t magnitude_limit = std::uint64_t{1} << 63;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

bool number_scan_take(NumberScan& scan, char c)
{
    using State = NumberScan::State;
    if (scan.state == State::ended)
        return false;
    if (scan.state == State::before) {
        if (is_space(c))
            return true;
        if (c == '+' || c == '-') {
            scan.negative = c == '-';
            scan.state = State::after_sign;
            return true;
        }
    }
    if (!is_digit(c)) {
        scan.state = State::ended;
        return false;
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing overflows: after 922337203685477580, a digit 8 gives
    // exactly 2^63, while a 9 is held there.
    if (scan.magnitude > (magnitude_limit - digit) / 10)
        scan.magnitude = magnitude_limit;
    else
        scan.magnitude = scan.magnitude * 10 + digit;
    scan.state = State::digits;
    return true;
}

std::int64_t number_scan_value(const NumberScan& scan)
{
    // Must come before the cast, since 2^63 does not fit in a signed 64-bit value.
    if (scan.magnitude >= magnitude_limit)
        return scan.negative ? INT64_MIN : INT64_MAX;
    auto value = static_cast<std::int64_t>(scan.magnitude);
    return scan.negative ? -value : value;
}

std::int64_t read_number(const char* text)
{
    NumberScan scan;
    while (*text != '\0' && number_scan_take(scan, *text))
        ++text;
    return number_scan_value(scan);
}
