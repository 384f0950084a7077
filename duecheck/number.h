#pragma once

#include <cstdint>

// Decimal numbers as the tool reads them, from its interval argument and from
// the start of a stamp file: white space (space, tab, line feed, vertical tab,
// form feed, carriage return) is skipped, one plus or minus sign is taken,
// then digits up to the first character that is not one. Whatever follows is
// never looked at, and no digits at all mean 0. A number beyond what 64 bits
// hold saturates at the nearer limit, so that no stamp or interval, however
// long, can wrap round to the opposite sign.

struct NumberScan {
    enum class State { before, after_sign, digits, ended };
    State state = State::before;
    bool negative = false;
    std::uint64_t magnitude = 0;  // held at 2^63 at most: more never changes the value
};

// Offers the next character; false once the number has ended, and then the
// character is not part of it and nothing more need be offered.
bool number_scan_take(NumberScan& scan, char c);

// The number read so far; the end of the input ends a number too.
std::int64_t number_scan_value(const NumberScan& scan);

// The number at the start of a NUL-terminated text.
std::int64_t read_number(const char* text);
