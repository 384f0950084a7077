/*
 * Runs hourgate as a separate process and checks how it sorts its command line: status 2 for a
 * wrong argument count, 3 for a window that does not parse, else 0 or 1 by the clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "about_cli.h"
#include "process.h"

namespace {

const char* const usage = "HOURGATE: correct usage is 'HOURGATE hh:mm-hh:mm'\n";
const char* const syntax = "HOURGATE: invalid syntax in time range... should be hh:mm-hh:mm\n";

ProcessResult hourgate(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{tool_path("hourgate")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

TEST(HourgateCli, WrongArgumentCountGivesTheUsage)
{
    // The windows used here are well formed, so only the count can be at fault.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"8:00-9:30", "8:00-9:30"}, {"8:00-9:30", "x", "y"}}) {
        ProcessResult r = hourgate(args);
        EXPECT_FALSE(r.crashed());
        EXPECT_EQ(r.status, 2) << args.size() << " arguments";
        EXPECT_EQ(r.out, usage) << args.size() << " arguments";
    }
}

TEST(HourgateCli, ArgumentWithoutFourNumbersGivesTheSyntaxMessage)
{
    // White space is skipped before a number but not before '-', so "8:00 -9:30" fails. In the
    // last entry the hour ends at the digit that takes it past 4294967295, leaving a 9 where ':'
    // is due.
    for (const char* window : {"8:00", "800-930", "8:00 -9:30", "", "99999999999:00-09:00"}) {
        ProcessResult r = hourgate({window});
        EXPECT_FALSE(r.crashed()) << '"' << window << '"';
        EXPECT_EQ(r.status, 3) << '"' << window << '"';
        EXPECT_EQ(r.out, syntax) << '"' << window << '"';
    }
}

// --help and --version alone; any other argument is a window as ever, one
// that begins with "-" included.
TEST(HourgateCli, HelpAndVersionAloneAndOtherwiseAsEver)
{
    // In "-1:00--2:00" the second '-' of the pair is a sign, giving bounds of -100 and -200.
    expect_about_rows("hourgate", {
                                      {{"--help"}, Answer::help, 0, ""},
                                      {{"--version"}, Answer::version, 0, ""},
                                      {{"--help", "8:00-9:30"}, Answer::own, 2, usage},
                                      {{"-h"}, Answer::own, 3, syntax},
                                      {{"--Help"}, Answer::own, 3, syntax},
                                      {{"--"}, Answer::own, 3, syntax},
                                      {{"-1:00--2:00"}, Answer::clock, 0, ""},
                                  });
}

}  // namespace
