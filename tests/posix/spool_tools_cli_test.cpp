#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"

// What the two spool tools share: the walk, under a descriptor limit that
// the shell sets.

namespace {

// Runs tool with args under `ulimit -n limit`, or no new limit when 0.
ProcessResult run_limited(long limit, const std::string& tool, const std::vector<std::string>& args)
{
    std::string command = "exec " + shell_quote(tool_path(tool));
    for (const std::string& arg : args)
        command += " " + shell_quote(arg);
    return run_shell(limit > 0 ? descriptor_limit(static_cast<int>(limit)) + " && " + command : command);
}

// A tree far deeper than the descriptor limit, with a side branch two deep
// at every level, so that levels are left and found again: walked whole by
// both tools, in the same order as without the limit.
TEST(SpoolToolsPosix, DeepWideTreeUnderLowDescriptorLimits)
{
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";
    std::string history = news + "/history";
    std::string path = spool;
    std::vector<std::string> locks;
    for (int level = 0; level < 120; ++level) {
        path += "/d";
        std::string n = std::to_string(level);
        write_file(path + "/a.txt", "Message-ID: <" + n + ">\n");
        write_file(path + "/side/s.txt", "Message-ID: <side" + n + ">\n");
        write_file(path + "/side/deeper/t.txt", "Message-ID: <deeper" + n + ">\n");
        locks.push_back(path + "/x.lck");
        locks.push_back(path + "/side/deeper/y.lck");
    }
    make_dirs(news);
    ProcessResult unlimited = run_limited(0, "artindex", {spool, news});
    ASSERT_EQ(unlimited.status, 0);
    const std::string expected = read_file(history);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 360);
    // A level's own article comes before everything below it.
    const std::string lines = "\n" + expected;
    std::size_t at = 0;
    for (int level = 0; level < 120; ++level) {
        at = lines.find("\n<" + std::to_string(level) + ">\r\n", at);
        ASSERT_NE(at, std::string::npos) << level;
    }

    std::vector<std::string> announced;
    for (const std::string& lock : locks)
        announced.push_back("UNJAMMER: deleting '" + lock + "'");
    std::sort(announced.begin(), announced.end());
    for (long limit : {16L, 64L}) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        ProcessResult r = run_limited(limit, "artindex", {spool, news});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(history), expected);

        for (const std::string& lock : locks)
            write_file(lock, "");
        r = run_limited(limit, "unjammer", {"-v", spool});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sorted_lines(r.out), announced);
        for (const std::string& lock : locks)
            EXPECT_FALSE(exists(lock)) << lock;
    }
}

}  // namespace
