#pragma once

#include <cstdint>

// The daily window "hh:mm-hh:mm" and whether a time of day lies inside it.
// All of it is 16-bit arithmetic, which calling scripts may rely on: numbers,
// products and sums wrap modulo 65536 and compare signed.

struct Window {
    std::int16_t start_hour;
    std::int16_t start_minute;
    std::int16_t end_hour;
    std::int16_t end_minute;
};

// 0 with *window filled when text reads as number ':' number '-' number ':'
// number, else -1 and *window untouched. Before each number white space is
// skipped; a number is an optional sign and decimal digits, kept to its low
// 16 bits; a magnitude past 4294967295 ends the number at that digit with -1
// (0 after a minus). Whatever follows the fourth number is not looked at.
int window_read(const char* text, Window* window);

// hour * 100 + minute, wrapped to 16 bits: the number hhmm that bounds and
// the clock are compared as.
std::int16_t hhmm_value(std::int16_t hour, std::int16_t minute);

// Whether clock lies in the half-open window from start to end, which runs
// across midnight when start is not below end (the whole day when equal).
bool window_contains(std::int16_t start, std::int16_t end, std::int16_t clock);

// Whether hour:minute of the clock lies inside the window.
bool window_inside(const Window& window, int hour, int minute);
