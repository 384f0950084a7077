/*
 * Runs duecheck as a separate process on command lines it must refuse, and checks the status and
 * the exact message: 2 for a wrong argument count, 3 for an unknown unit. The fixture only names
 * the stamp file and never creates it, so a stamp found after a run was made by duecheck.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "about_cli.h"
#include "process.h"

namespace {

ProcessResult duecheck(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{tool_path("duecheck")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

struct DuecheckStamp : ::testing::Test {
    TempDir dir;
    std::string stamp = dir / "stamp";
};

TEST_F(DuecheckStamp, WrongArgumentCountsGiveTheUsage)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {stamp},
                                                 {stamp, "0", "s", "x"},
                                                 {stamp, "0", "s", "x", "y"}}) {
        ProcessResult r = duecheck(args);
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_EQ(r.out, "DUECHECK: correct usage is 'DUECHECK file interval [units]'\n");
        EXPECT_FALSE(exists(stamp));
    }
}

TEST_F(DuecheckStamp, UnknownUnitsGiveTheUnitMessage)
{
    // The empty string is a unit that was given, not one left out, so it is refused too. " d" and
    // "1d" show that neither a leading space nor a number is stripped before the unit is compared.
    for (std::string units : {"w", "weeks", "x", "", " d", "1d"}) {
        ProcessResult r = duecheck({stamp, "0", units});
        EXPECT_EQ(r.status, 3) << units;
        EXPECT_EQ(r.out, "DUECHECK: unit '" + units + "' bad; must be one of days, hours, minutes or seconds\n");
        EXPECT_FALSE(exists(stamp));
    }
}

// --help and --version alone; any other command line as ever.
TEST(DuecheckCli, HelpAndVersionAloneAndOtherwiseAsEver)
{
    const std::string usage = "DUECHECK: correct usage is 'DUECHECK file interval [units]'\n";
    // Four arguments are one more than file, interval and units, so the row with both words still
    // ends in the usage.
    expect_about_rows("duecheck", {
                                      {{"--help"}, Answer::help, 0, ""},
                                      {{"--version"}, Answer::version, 0, ""},
                                      {{"-h"}, Answer::own, 2, usage},
                                      {{"--HELP"}, Answer::own, 2, usage},
                                      {{"--version", "--help", "1", "d"}, Answer::own, 2, usage},
                                  });
}

}  // namespace
