#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "process.h"

// What the artindex process tests of every platform share: a tree to run
// in, and the table of spool arguments with the run that checks them.

inline ProcessResult artindex(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{tool_path("artindex")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

struct ArtindexTree : ::testing::Test {
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";
    std::string history = news + "/history";
    std::string lock = news + "/history.lck";
    void SetUp() override
    {
        make_dirs(spool);
        make_dirs(news);
    }
};

// One spool argument that the run meets, and what the run must leave.
struct SpoolCase {
    const char* what;
    // Makes the tree under the test's directory and gives the argument.
    std::function<std::string(const TempDir& dir)> make;
    bool lock_held;  // a lock is there before the run
    int status;
    std::string out;  // "@" stands for the spool argument, "#" for the news directory
    std::string history;
    std::vector<std::string> news;  // the news directory's entries afterwards
};

// Puts the program that runs artindex before args; news and its history are
// what the run must be able to write.
using PutTool = std::function<void(const TempDir& dir, const std::string& news, std::vector<std::string>& args)>;

inline void put_artindex(const TempDir&, const std::string&, std::vector<std::string>& args)
{
    args.insert(args.begin(), tool_path("artindex"));
}

inline std::string with(std::string text, char mark, const std::string& value)
{
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, 1, value);
    return text;
}

inline std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs each case in a fresh directory whose news directory holds the
// history "old\r\n".
inline void expect_spool_cases(const std::vector<SpoolCase>& cases, const PutTool& put_tool = put_artindex)
{
    for (const SpoolCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string news = dir / "news";
        write_file(news + "/history", "old\r\n");
        if (c.lock_held)
            write_file(news + "/history.lck", "");
        std::string spool = c.make(dir);
        std::vector<std::string> argv{spool, news};
        put_tool(dir, news, argv);
        ProcessResult r = run_process(argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, with(with(c.out, '@', spool), '#', news));
        EXPECT_EQ(read_file(news + "/history"), c.history);
        EXPECT_EQ(entries(news), c.news);
    }
}
