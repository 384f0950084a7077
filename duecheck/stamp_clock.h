#pragma once

#include <cstdint>

// The clock that stamps are made from, and the local time they show, as the
// platform gives them. Times are seconds since 1970-01-01 00:00:00 UTC, in
// 64 bits.

struct LocalTime {
    int weekday = 0;  // 0 is Sunday
    int month = 0;    // 0 is January
    int day = 1;      // of the month, from 1
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t year = 1970;
};

// The present time.
std::int64_t clock_now();

// 0 with *local set to the local date and time of `time` by the platform's
// time-zone setting (TZ), daylight saving included; -1 when the platform
// cannot convert a time that far from the present.
int clock_local_time(std::int64_t time, LocalTime* local);
