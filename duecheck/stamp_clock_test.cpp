/*
 * Converts fixed times to local time under zones set by the test and compares the fields as one
 * line of text, then checks that times too far off are refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "stamp_clock.h"
#include "test_zone.h"

namespace {

// Central European time by its rule, so that no time-zone database is needed.
constexpr const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";

// Weekday and month are printed as raw numbers, so a failure shows the fields themselves and not
// names made from them.
std::string shown(const LocalTime& t)
{
    char text[80];
    std::snprintf(text, sizeof text, "%d/%d/%d %02d:%02d:%02d %lld", t.weekday, t.month, t.day, t.hour, t.minute,
                  t.second, static_cast<long long>(t.year));
    return text;
}

struct LocalCase {
    const char* tz;
    std::int64_t time;
    const char* local;  // weekday/month/day time year, weekday and month counted from 0
};

TEST(ClockLocalTime, FollowsTheZoneAndItsDaylightSaving)
{
    ScopedZone zone("UTC");
    // The CET rows cover both offsets: 600000000 falls in January and is one hour ahead of UTC,
    // while 1000000000 falls in September and is two hours ahead, 03:46:40 for 01:46:40 UTC.
    const LocalCase cases[] = {
        {"UTC", 600000000, "4/0/5 10:40:00 1989"},
        {"UTC", 0, "4/0/1 00:00:00 1970"},
        {"UTC", -1, "3/11/31 23:59:59 1969"},
        {"UTC", 2147483648, "2/0/19 03:14:08 2038"},
        {"UTC", 3000000000, "6/0/24 05:20:00 2065"},
        {"UTC", 253402300800, "6/0/1 00:00:00 10000"},
        {cet, 600000000, "4/0/5 11:40:00 1989"},
        {cet, 1000000000, "0/8/9 03:46:40 2001"},
        {cet, 2540000000, "2/5/28 05:33:20 2050"},
        {cet, 4102444800, "5/0/1 01:00:00 2100"},
    };
    for (const LocalCase& c : cases) {
        // Changes the zone inside the one guard, which restores the original setting when the test
        // ends.
        zone.set(c.tz);
        LocalTime local;
        ASSERT_EQ(clock_local_time(c.time, &local), 0) << c.time;
        EXPECT_EQ(shown(local), c.local) << c.tz << " " << c.time;
    }
}

TEST(ClockLocalTime, RefusesTimesBeyondTheCalendar)
{
    ScopedZone zone("UTC");
    LocalTime local;
    EXPECT_EQ(clock_local_time(INT64_MAX, &local), -1);
    EXPECT_EQ(clock_local_time(INT64_MIN, &local), -1);
}

}  // namespace
