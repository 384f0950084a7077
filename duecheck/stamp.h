#pragma once

#include <cstddef>
#include <cstdint>

#include "number.h"
#include "stamp_clock.h"

// The stamp file is a DOS text file of two lines: the time of the last run
// that found the job due, in decimal, and the same instant as local time,
// "Www Mmm dd hh:mm:ss yyyy". Only the number at its start is ever read, so a
// file that holds just a number is a stamp too.

// Large enough for the longest 64-bit time and year.
inline constexpr std::size_t stamp_text_capacity = 64;

// Reads the number at the start of a stamp file from its bytes, block by
// block, by the DOS text rules: every CR is dropped wherever it stands and a
// Ctrl-Z byte ends the contents.
struct StampScan {
    NumberScan number;
    bool finished = false;
};

// Offers the next block of the file; true once the number has ended, so that
// nothing more need be read.
bool stamp_scan_block(StampScan& scan, const char* data, std::size_t size);

// The stamp time: the number read, or 0 when the file held none.
std::int64_t stamp_scan_value(const StampScan& scan);

// Writes the whole file for `time`, whose local date and time is `local`, to
// text: "%ld\n%s" with line 2 formed by "%s %s %02d %02d:%02d:%02d %4d\n" in
// English names, each line ended by CR LF. Returns the number of bytes.
std::size_t format_stamp(std::int64_t time, const LocalTime& local, char (&text)[stamp_text_capacity]);
