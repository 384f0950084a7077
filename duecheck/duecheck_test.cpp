/*
 * Checks how the interval argument becomes seconds, when a stamp counts as due, and what a run
 * reads from and leaves in the stamp file. The present time is passed in as a number, so cases can
 * sit past 2038 or at the 64-bit limits whatever the clock says. Tests of whole runs also fix the
 * zone to UTC, because the second line of a stamp shows local time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "duecheck.h"
#include "process.h"
#include "test_zone.h"

namespace {

struct UnitCase {
    const char* units;  // null: no units argument
    std::int64_t seconds;  // in one unit, or -1 when refused
};

TEST(DuecheckInterval, UnitsByTheirFirstLetterInEitherCase)
{
    // The first letter alone decides, so "months" means minutes and gives 60. A leading space or
    // digit is refused rather than skipped, and so are bytes outside ASCII.
    const UnitCase cases[] = {
        {nullptr, 1},
        {"s", 1},          {"S", 1},        {"seconds", 1},
        {"m", 60},         {"M", 60},       {"min", 60},     {"minutes", 60}, {"months", 60},
        {"h", 3600},       {"H", 3600},     {"hours", 3600},
        {"d", 86400},      {"D", 86400},    {"day", 86400},  {"days", 86400},
        {"w", -1},         {"weeks", -1},   {"x", -1},       {"", -1},
        {" d", -1},        {"1d", -1},      {"\xc4", -1},    {"\xe4", -1},
    };
    for (const UnitCase& c : cases) {
        // A marker value: a refused unit must leave the output as it was, so 12345 has to survive
        // the call.
        std::int64_t seconds = 12345;
        int result = duecheck_interval("1", c.units, &seconds);
        const char* shown = c.units == nullptr ? "(none)" : c.units;
        if (c.seconds < 0) {
            EXPECT_EQ(result, -1) << shown;
            EXPECT_EQ(seconds, 12345) << shown;
        } else {
            EXPECT_EQ(result, 0) << shown;
            EXPECT_EQ(seconds, c.seconds) << shown;
        }
    }
}

struct ScaleCase {
    const char* interval;
    const char* units;
    std::int64_t seconds;
};

TEST(DuecheckInterval, ScalesIn64BitsAndSaturates)
{
    // An interval's own suffix is no unit: "5m" without a units argument is 5 seconds. 24855 days
    // is the last whole day count below 2^31 seconds. 106751991167300 days still fits in 64 bits,
    // with 55807 seconds to spare, so one more day of 86400 saturates.
    const ScaleCase cases[] = {
        {"5m", nullptr, 5},
        {"abc", "d", 0},
        {"-10", "s", -10},
        {"-2", "h", -7200},
        {"24855", "d", 2147472000},
        {"24856", "d", 2147558400},
        {"20000", "d", 1728000000},
        {"596524", "h", 2147486400},
        {"35791395", "m", 2147483700},
        {"4294967296", nullptr, 4294967296},
        {"106751991167300", "d", 9223372036854720000},
        {"106751991167301", "d", INT64_MAX},
        {"-106751991167301", "d", INT64_MIN},
        {"153722867280912931", "m", INT64_MAX},
        {"99999999999999999999", "s", INT64_MAX},
        {"-99999999999999999999", "h", INT64_MIN},
    };
    for (const ScaleCase& c : cases) {
        std::int64_t seconds = 0;
        ASSERT_EQ(duecheck_interval(c.interval, c.units, &seconds), 0);
        EXPECT_EQ(seconds, c.seconds) << c.interval << " " << (c.units == nullptr ? "" : c.units);
    }
}

struct DueCase {
    const char* what;
    std::int64_t stamp;
    std::int64_t interval;
    std::int64_t now;
    bool due;
};

TEST(StampIsDue, OnlyOnceTheIntervalIsExceeded)
{
    constexpr std::int64_t t = 600000000;
    // Due means now > stamp + interval, strictly: with stamp t and interval 60, t + 60 is not due
    // and t + 61 is. A missing stamp counts as time 0. Where the sum leaves 64 bits it must stay
    // at the nearer limit; wrapped round, -1 + INT64_MIN would become INT64_MAX and the job would
    // never be due.
    const DueCase cases[] = {
        {"interval reached", t, 60, t + 60, false},
        {"interval exceeded", t, 60, t + 61, true},
        {"interval 0, same second", t, 0, t, false},
        {"interval 0, next second", t, 0, t + 1, true},
        {"negative interval", t, -10, t - 9, true},
        {"negative interval, reached", t, -10, t - 10, false},
        {"clock set back", t + 100, 60, t, false},
        {"clock set back, reached", t + 100, 60, t + 160, false},
        {"clock set back, exceeded", t + 100, 60, t + 161, true},
        {"no stamp, interval at the present time", 0, t, t, false},
        {"no stamp, interval below it", 0, t - 1, t, true},
        {"20000 days no longer wraps", t, 1728000000, 2328000000, false},
        {"20000 days exceeded", t, 1728000000, 2328000001, true},
        {"stamp after 2038", 3000000000, 60, 3000000060, false},
        {"stamp after 2038, exceeded", 3000000000, 60, 3000000061, true},
        {"present time after 2038", 2147483647, 60, 2147483708, true},
        {"sum saturates high", 3000000000, INT64_MAX, 3000000001, false},
        {"saturated stamp", INT64_MAX, 1, INT64_MAX, false},
        {"sum saturates low", -1, INT64_MIN, INT64_MIN + 1, true},
        {"saturated low, reached", INT64_MIN, -1, INT64_MIN, false},
    };
    for (const DueCase& c : cases)
        EXPECT_EQ(stamp_is_due(c.stamp, c.interval, c.now), c.due) << c.what;
}

TEST(ReadStampFile, ReadsAcrossBlocksAndTreatsTheUnreadableAsNoStamp)
{
    TempDir dir;
    std::string late = dir / "late";
    // 70000 blank bytes stand before the number, so a reader that gives up after one 64 KiB block
    // would find no stamp.
    write_file(late, std::string(30000, '\n') + std::string(40000, ' ') + "12345678\r\n");
    EXPECT_EQ(read_stamp_file(late.c_str()), 12345678);
    EXPECT_EQ(read_stamp_file((dir / "absent").c_str()), 0);
    // A directory has no bytes to read as a stamp, so it too counts as time 0.
    EXPECT_EQ(read_stamp_file(dir.path().c_str()), 0);
    EXPECT_EQ(read_stamp_file(""), 0);
}

TEST(DuecheckRun, WritesAStampThatReadsBackAsThePresentTime)
{
    ScopedZone zone("UTC");
    TempDir dir;
    std::string stamp = dir / "stamp";
    for (std::int64_t now : {std::int64_t{600000000}, std::int64_t{-1}, std::int64_t{3000000000},
                             std::int64_t{253402300800}}) {
        // INT64_MIN as the interval puts the due time far below these values of now, so the run
        // writes whatever stamp the last pass left. The same file is used throughout: going from
        // 600000000 to -1 also shows that a shorter stamp leaves no tail of the longer one.
        EXPECT_EQ(duecheck_run(stamp.c_str(), INT64_MIN, now), DuecheckResult::due) << now;
        EXPECT_EQ(read_stamp_file(stamp.c_str()), now);
        std::string written = read_file(stamp);
        // With interval 0 and the same second, now equals the due time and does not exceed it, so
        // the file must stay byte for byte the same.
        EXPECT_EQ(duecheck_run(stamp.c_str(), 0, now), DuecheckResult::not_due) << now;
        EXPECT_EQ(read_file(stamp), written);
    }
    EXPECT_EQ(read_file(stamp), "253402300800\r\nSat Jan 01 00:00:00 10000\r\n");
}

TEST(DuecheckRun, PresentTimeBeyondTheCalendarLeavesTheStamp)
{
    ScopedZone zone("UTC");
    TempDir dir;
    std::string stamp = dir / "stamp";
    write_file(stamp, "5\r\n");
    // The old stamp 5 makes the job due, but INT64_MAX has no local date to write. The run must
    // report that and keep the old stamp.
    EXPECT_EQ(duecheck_run(stamp.c_str(), 0, INT64_MAX), DuecheckResult::cannot_update);
    EXPECT_EQ(read_file(stamp), "5\r\n");
}

}  // namespace
