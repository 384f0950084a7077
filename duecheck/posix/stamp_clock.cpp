/*
 * Gives the time in seconds and its local calendar fields from the C library.
 */
#include "stamp_clock.h"

#include <ctime>

std::int64_t clock_now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

int clock_local_time(std::int64_t time, LocalTime* local)
{
    auto t = static_cast<std::time_t>(time);
    // Catches a time_t narrower than 64 bits, where the cast would change the value.
    if (static_cast<std::int64_t>(t) != time)
        return -1;
    // localtime_r need not look at TZ by itself.
    tzset();
    std::tm tm;
    if (localtime_r(&t, &tm) == nullptr)
        return -1;
    local->weekday = tm.tm_wday;
    local->month = tm.tm_mon;
    local->day = tm.tm_mday;
    local->hour = tm.tm_hour;
    local->minute = tm.tm_min;
    local->second = tm.tm_sec;
    // Widened before the addition, which could overflow an int.
    local->year = std::int64_t{tm.tm_year} + 1900;
    return 0;
}
