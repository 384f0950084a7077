/*
 * Runs hourgate under faketime and checks its exit status, 1 inside the window and 0 outside. One
 * test stops the clock on either side of each window's edges through hourgate_at; the other lets
 * it run and changes the zone. Both take their environment from under_faketime.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

// The gate against the clock, stopped by faketime, and a zone given to each
// run.

namespace {

ProcessOptions under_faketime(std::vector<std::string> env = {})
{
    env.push_back(faketime_asan_options());
    ProcessOptions options;
    options.env = env;
    return options;
}

// hourgate with the clock stopped at `when`, local time.
ProcessResult hourgate_at(const std::string& when, const std::vector<std::string>& args)
{
    // With -f the given time stands still, so a case at 21:59:59 cannot slip into the next minute
    // while the tool starts.
    std::vector<std::string> argv{"faketime", "-f", when, tool_path("hourgate")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, under_faketime());
}

TEST(HourgatePosix, AnswersByTheMinuteOfTheLocalClock)
{
    struct Case {
        const char* window;
        const char* when;
        int status;
    };
    // The start minute belongs to the window and the end minute does not: 22:00:00 gives 1,
    // 06:00:00 gives 0. A start later than the end runs over midnight, and equal ends cover 03:17
    // too.
    const Case cases[] = {
        {"22:00-06:00", "2024-03-05 21:59:59", 0},
        {"22:00-06:00", "2024-03-05 22:00:00", 1},
        {"22:00-06:00", "2024-03-05 23:59:59", 1},
        {"22:00-06:00", "2024-03-06 00:00:00", 1},
        {"22:00-06:00", "2024-03-06 05:59:59", 1},
        {"22:00-06:00", "2024-03-06 06:00:00", 0},
        {"23:59-00:00", "2024-03-05 23:58:59", 0},
        {"23:59-00:00", "2024-03-05 23:59:00", 1},
        {"23:59-00:00", "2024-03-06 00:00:00", 0},
        {"8:00-9:30", "2024-03-05 07:59:59", 0},
        {"8:00-9:30", "2024-03-05 08:00:00", 1},
        {"8:00-9:30", "2024-03-05 09:29:59", 1},
        {"8:00-9:30", "2024-03-05 09:30:00", 0},
        {" +8: 00-09:30pm", "2024-03-05 08:00:00", 1},
        {"12:00-12:00", "2024-03-05 03:17:00", 1},
        {"655:36-00:00", "2024-03-05 03:17:00", 1},
        {"400:00-00:00", "2024-03-05 03:17:00", 0},
    };
    for (const Case& c : cases) {
        ProcessResult r = hourgate_at(c.when, {c.window});
        EXPECT_FALSE(r.crashed()) << c.window << " at " << c.when;
        EXPECT_EQ(r.status, c.status) << c.window << " at " << c.when;
        EXPECT_EQ(r.out, "") << c.window << " at " << c.when;
    }
}

TEST(HourgatePosix, HonoursTheTimeZone)
{
    // The clock runs from half a minute past 02:30 UTC, 08:00 in India.
    std::vector<std::string> argv{"faketime", "2024-03-05 02:30:30 UTC", tool_path("hourgate"), "8:00-9:30"};
    EXPECT_EQ(run_process(argv, under_faketime()).status, 0);
    // POSIX zone strings count westward, so IST-5:30 is ahead of UTC: 02:30:30 becomes 08:00:30,
    // inside the window.
    EXPECT_EQ(run_process(argv, under_faketime({"TZ=IST-5:30"})).status, 1);
}

}  // namespace
