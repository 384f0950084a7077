#include "stamp_clock.h"

#include <cstdint>

#include <windows.h>

namespace {

// FILETIME counts 100 ns ticks from 1601-01-01 00:00:00 UTC.
constexpr std::int64_t ticks_per_second = 10000000;
constexpr std::int64_t seconds_1601_to_1970 = 11644473600;

}  // namespace

std::int64_t clock_now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    std::int64_t ticks = static_cast<std::int64_t>((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
    return ticks / ticks_per_second - seconds_1601_to_1970;
}

int clock_local_time(std::int64_t time, LocalTime* local)
{
    // FILETIME holds the times from 1601 to the year 30828; a day is left
    // at the early end for a zone west of Greenwich.
    constexpr std::int64_t latest = INT64_MAX / ticks_per_second - seconds_1601_to_1970;
    if (time < -seconds_1601_to_1970 + 86400 || time > latest)
        return -1;
    std::uint64_t ticks = static_cast<std::uint64_t>(time + seconds_1601_to_1970) * ticks_per_second;
    FILETIME utc_file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc;
    SYSTEMTIME there;
    // No zone given: the system's own setting, with the daylight saving rule
    // of the year in question.
    if (!FileTimeToSystemTime(&utc_file, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &there))
        return -1;
    local->weekday = there.wDayOfWeek;
    local->month = there.wMonth - 1;
    local->day = there.wDay;
    local->hour = there.wHour;
    local->minute = there.wMinute;
    local->second = there.wSecond;
    local->year = there.wYear;
    return 0;
}
