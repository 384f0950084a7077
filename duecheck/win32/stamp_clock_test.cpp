#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "stamp_clock.h"

// Windows converts by its own time-zone setting, which a program cannot
// change for itself the way TZ is changed on POSIX; wine takes that setting
// from the TZ its process starts with, and CTest starts this one with
// TZ=CET-1CEST,M3.5.0,M10.5.0/3 (Central European time by its rule).

namespace {

std::string shown(const LocalTime& t)
{
    char text[80];
    std::snprintf(text, sizeof text, "%d/%d/%d %02d:%02d:%02d %lld", t.weekday, t.month, t.day, t.hour, t.minute,
                  t.second, static_cast<long long>(t.year));
    return text;
}

TEST(ClockLocalTimeWin32, FollowsTheSystemZoneAndItsDaylightSaving)
{
    struct Case {
        std::int64_t time;
        const char* local;  // weekday/month/day time year, weekday and month counted from 0
    };
    const Case cases[] = {
        {600000000, "4/0/5 11:40:00 1989"},
        {1000000000, "0/8/9 03:46:40 2001"},
        {-1, "4/0/1 00:59:59 1970"},
        {2147483648, "2/0/19 04:14:08 2038"},
        {2540000000, "2/5/28 05:33:20 2050"},
        {4102444800, "5/0/1 01:00:00 2100"},
    };
    for (const Case& c : cases) {
        LocalTime local;
        ASSERT_EQ(clock_local_time(c.time, &local), 0) << c.time;
        EXPECT_EQ(shown(local), c.local) << c.time;
    }
}

TEST(ClockLocalTimeWin32, RefusesTimesBeyondTheCalendar)
{
    LocalTime local;
    EXPECT_EQ(clock_local_time(INT64_MAX, &local), -1);
    EXPECT_EQ(clock_local_time(INT64_MIN, &local), -1);
    EXPECT_EQ(clock_local_time(-11644473600 - 1, &local), -1);  // before 1601
}

TEST(ClockNowWin32, IsTheCalendarTime)
{
    std::int64_t now = clock_now();
    EXPECT_GT(now, 1700000000);  // after November 2023
    LocalTime local;
    EXPECT_EQ(clock_local_time(now, &local), 0);
}

}  // namespace
