#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include "process.h"

// The gate with its clock stopped by faketime, a zone given to each run, and
// stamps that a link, a file-size limit or closed standard descriptors put
// at risk.

namespace {

// Runs duecheck with the clock stopped at `now`, so that every run within a
// test sees exactly the second it is meant to.
ProcessResult duecheck_at(std::int64_t now, const std::vector<std::string>& args, const std::string& tz = "UTC")
{
    std::vector<std::string> argv{"faketime", "-f", std::to_string(now), tool_path("duecheck")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = {"FAKETIME_FMT=%s", "TZ=" + tz, faketime_asan_options()};
    return run_process(argv, options);
}

// A whole stamp, in UTC, of a time from before to after.
void expect_fresh_stamp(const std::string& written, std::int64_t before, std::int64_t after)
{
    std::int64_t recorded = std::strtoll(written.c_str(), nullptr, 10);
    EXPECT_GE(recorded, before);
    EXPECT_LE(recorded, after);
    auto t = static_cast<std::time_t>(recorded);
    std::tm tm;
    gmtime_r(&t, &tm);
    char local[32];
    std::strftime(local, sizeof local, "%a %b %d %H:%M:%S %Y", &tm);
    EXPECT_EQ(written, std::to_string(recorded) + "\r\n" + local + "\r\n");
}

struct DuecheckPosix : ::testing::Test {
    TempDir dir;
    std::string stamp = dir / "stamp";
};

TEST_F(DuecheckPosix, MissingStampIsCreatedWithTheExampleBytes)
{
    ProcessResult r = duecheck_at(600000000, {stamp, "60"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string written = read_file(stamp);
    EXPECT_EQ(written, "600000000\r\nThu Jan 05 10:40:00 1989\r\n");
    EXPECT_EQ(written.size(), 37u);
}

struct Step {
    std::int64_t now;
    std::vector<std::string> args;  // after the stamp file's path
    int status;
    const char* after;  // the stamp file after the run; null when there is none
};

struct Scenario {
    const char* what;
    const char* before;  // null: no stamp file
    std::vector<Step> steps;
};

TEST_F(DuecheckPosix, AnswersAndRecordsRunAfterRun)
{
    const char* at_0 = "600000000\r\nThu Jan 05 10:40:00 1989\r\n";
    const char* at_1 = "600000001\r\nThu Jan 05 10:40:01 1989\r\n";
    const char* at_61 = "600000061\r\nThu Jan 05 10:41:01 1989\r\n";
    const Scenario scenarios[] = {
        {"within the interval, then past it",
         nullptr,
         {{600000000, {"60"}, 1, at_0},
          {600000030, {"60"}, 0, at_0},
          {600000060, {"60"}, 0, at_0},
          {600000061, {"60"}, 1, at_61}}},
        {"a hand-made stamp of only a number, in minutes",
         "600000000",
         {{600000060, {"1", "months"}, 0, "600000000"}, {600000061, {"1", "M"}, 1, at_61}}},
        {"interval 0",
         nullptr,
         {{600000000, {"0"}, 1, at_0}, {600000000, {"0"}, 0, at_0}, {600000001, {"0"}, 1, at_1}}},
        {"no stamp and an interval as long as the present time",
         nullptr,
         {{600000000, {"600000000"}, 0, nullptr}, {600000000, {"599999999"}, 1, at_0}}},
        {"a stamp after 2038",
         "3000000000\r\nSat Jan 24 05:20:00 2065\r\n",
         {{3000000060, {"1", "minutes"}, 0, "3000000000\r\nSat Jan 24 05:20:00 2065\r\n"},
          {3000000061, {"1", "minutes"}, 1, "3000000061\r\nSat Jan 24 05:21:01 2065\r\n"}}},
        {"20000 days from 1989 run past 2038",
         "600000000\r\n",
         {{2328000000, {"20000", "days"}, 0, "600000000\r\n"},
          {2328000001, {"20000", "days"}, 1, "2328000001\r\nFri Oct 09 10:40:01 2043\r\n"}}},
        {"the clock set back", "600000100\r\n", {{600000000, {"60"}, 0, "600000100\r\n"}}},
        {"a negative interval", "600000000\r\n", {{599999991, {"-10"}, 1, "599999991\r\nThu Jan 05 10:39:51 1989\r\n"}}},
        {"an empty stamp", "", {{600000000, {"60"}, 1, at_0}}},
        {"text before the number", "text 5\r\n", {{600000000, {"60"}, 1, at_0}}},
        {"an old stamp longer than the new one",
         "          1\r\nand more text than a stamp holds\r\n",
         {{600000000, {"60"}, 1, at_0}}},
        {"blank lines before and text after the number",
         "\r\n\r\n  599999999 and more\r\n",
         {{600000000, {"60"}, 0, "\r\n\r\n  599999999 and more\r\n"}}},
    };
    for (const Scenario& s : scenarios) {
        unlink(stamp.c_str());
        if (s.before != nullptr)
            write_file(stamp, s.before);
        for (const Step& step : s.steps) {
            std::vector<std::string> args{stamp};
            args.insert(args.end(), step.args.begin(), step.args.end());
            ProcessResult r = duecheck_at(step.now, args);
            EXPECT_EQ(r.status, step.status) << s.what << ", at " << step.now;
            EXPECT_EQ(r.out, "") << s.what << ", at " << step.now;
            if (step.after == nullptr)
                EXPECT_FALSE(exists(stamp)) << s.what << ", at " << step.now;
            else
                EXPECT_EQ(read_file(stamp), step.after) << s.what << ", at " << step.now;
        }
    }
}

TEST_F(DuecheckPosix, LocalTimeFollowsDaylightSaving)
{
    // Central European time by its rule, so that no time-zone database is needed.
    const std::string cet = "CET-1CEST,M3.5.0,M10.5.0/3";
    struct {
        std::int64_t now;
        const char* stamp;
    } cases[] = {
        {600000000, "600000000\r\nThu Jan 05 11:40:00 1989\r\n"},
        {1000000000, "1000000000\r\nSun Sep 09 03:46:40 2001\r\n"},
        {2540000000, "2540000000\r\nTue Jun 28 05:33:20 2050\r\n"},
    };
    for (const auto& c : cases) {
        unlink(stamp.c_str());
        ProcessResult r = duecheck_at(c.now, {stamp, "0"}, cet);
        EXPECT_EQ(r.status, 1) << c.now;
        EXPECT_EQ(read_file(stamp), c.stamp);
    }
}

TEST_F(DuecheckPosix, StampThatCannotBeWritten)
{
    std::string directory = dir / "directory";
    make_dirs(directory);
    std::string full = dir / "full";
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    for (const std::string& path : {directory, full, dir / "absent/stamp", std::string()}) {
        ProcessResult r = run_process({tool_path("duecheck"), path, "0"});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.out, "DUECHECK: can't update '" + path + "'\n");
    }
    EXPECT_FALSE(exists(dir / "absent"));
    EXPECT_TRUE(exists(directory + "/."));
}

// A limit on the size of files makes the write fail, without the signal it
// raises ending the tool: "can't update", and no stamp emptied or left half
// made, not even by a limit of a few bytes, where the first digits of the
// new stamp before the rest of the old one would read as a time far ahead.
// A limit the stamp fits in is no failure, even where the old stamp is
// longer than the limit.
TEST_F(DuecheckPosix, FileSizeLimitNeverEmptiesTheStamp)
{
    const std::string old_stamp = "1000\r\nThu Jan 01 00:16:40 1970\r\n";
    const std::string recent = "1699999999\r\nThu Nov 14 22:13:19 2023\r\n";
    const std::string long_stamp = "1000\r\n" + std::string(2000, 'x') + "\r\n";
    const std::string cannot = "DUECHECK: can't update '" + stamp + "'\n";
    struct Case {
        const char* what;
        long bytes;                 // the limit
        const std::string* before;  // null for no stamp
        const char* out;            // "" or "can't update"
        const std::string* after;   // null: none; &fresh: a stamp of the run's time
    };
    const std::string fresh;
    // Every stamp of this century is 38 bytes long.
    const Case cases[] = {
        {"limit 0, a stamp", 0, &old_stamp, "can't update", &old_stamp},
        {"limit 0, no stamp", 0, nullptr, "can't update", nullptr},
        {"limit 2, a recent stamp", 2, &recent, "can't update", &recent},
        {"limit 2, no stamp", 2, nullptr, "can't update", nullptr},
        {"limit one byte short of the stamp", 37, &old_stamp, "can't update", &old_stamp},
        {"limit the stamp's size", 38, &old_stamp, "", &fresh},
        {"limit 512, a stamp", 512, &old_stamp, "", &fresh},
        {"limit 512, no stamp", 512, nullptr, "", &fresh},
        {"limit 512, a stamp longer than that", 512, &long_stamp, "", &fresh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.bytes < 512 && !tool_starts_under_a_tiny_file_size_limit())
            continue;
        unlink(stamp.c_str());
        if (c.before != nullptr)
            write_file(stamp, *c.before);
        // Not under faketime, whose own start-up a tiny limit stops.
        std::int64_t started = std::time(nullptr);
        ProcessResult r = run_shell("exec " + file_size_limit(c.bytes) + shell_quote(tool_path("duecheck")) + " " +
                                    shell_quote(stamp) + " 60");
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, *c.out == '\0' ? "" : cannot);
        if (c.after == nullptr) {
            EXPECT_FALSE(exists(stamp));
        } else if (c.after == &fresh) {
            expect_fresh_stamp(read_file(stamp), started, std::time(nullptr));
        } else {
            EXPECT_EQ(read_file(stamp), *c.after);
        }
    }
}

TEST_F(DuecheckPosix, ClosedStandardDescriptorsLeaveTheStampWhole)
{
    std::int64_t before = std::time(nullptr);
    ProcessResult r = run_shell("exec " + shell_quote(tool_path("duecheck")) + " " + shell_quote(stamp) +
                                " 0 <&- >&- 2>&-");
    std::int64_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 1);
    expect_fresh_stamp(read_file(stamp), before, after);
}

}  // namespace
