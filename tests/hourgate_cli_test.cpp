#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"

namespace {

const char* const usage = "HOURGATE: correct usage is 'HOURGATE hh:mm-hh:mm'\n";
const char* const syntax = "HOURGATE: invalid syntax in time range... should be hh:mm-hh:mm\n";

[[maybe_unused]] ProcessOptions under_faketime(std::vector<std::string> env = {})
{
    env.push_back(faketime_asan_options());
    ProcessOptions options;
    options.env = env;
    return options;
}

// hourgate with the clock stopped at `when`, local time.
ProcessResult hourgate_at([[maybe_unused]] const std::string& when, const std::vector<std::string>& args)
{
#ifdef _WIN32
    // A Windows program cannot start faketime; the tests that use this here
    // do not depend on the clock.
    std::vector<std::string> argv{tool_path("hourgate")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
#else
    std::vector<std::string> argv{"faketime", "-f", when, tool_path("hourgate")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, under_faketime());
#endif
}

TEST(HourgateCli, AnswersByTheMinuteOfTheLocalClock)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs faketime, which a Windows program cannot start";
#else
    struct Case {
        const char* window;
        const char* when;
        int status;
    };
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
#endif
}

TEST(HourgateCli, HonoursTheTimeZone)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs faketime, which a Windows program cannot start, and a zone per run";
#else
    // The clock runs from half a minute past 02:30 UTC, 08:00 in India.
    std::vector<std::string> argv{"faketime", "2024-03-05 02:30:30 UTC", tool_path("hourgate"), "8:00-9:30"};
    EXPECT_EQ(run_process(argv, under_faketime()).status, 0);
    EXPECT_EQ(run_process(argv, under_faketime({"TZ=IST-5:30"})).status, 1);
#endif
}

TEST(HourgateCli, WrongArgumentCountGivesTheUsage)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"8:00-9:30", "8:00-9:30"}, {"8:00-9:30", "x", "y"}}) {
        ProcessResult r = hourgate_at("2024-03-05 08:30:00", args);
        EXPECT_FALSE(r.crashed());
        EXPECT_EQ(r.status, 2) << args.size() << " arguments";
        EXPECT_EQ(r.out, usage) << args.size() << " arguments";
    }
}

TEST(HourgateCli, ArgumentWithoutFourNumbersGivesTheSyntaxMessage)
{
    for (const char* window : {"8:00", "800-930", "8:00 -9:30", "", "99999999999:00-09:00"}) {
        ProcessResult r = hourgate_at("2024-03-05 08:30:00", {window});
        EXPECT_FALSE(r.crashed()) << '"' << window << '"';
        EXPECT_EQ(r.status, 3) << '"' << window << '"';
        EXPECT_EQ(r.out, syntax) << '"' << window << '"';
    }
}

}  // namespace
