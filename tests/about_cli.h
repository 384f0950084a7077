#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "process.h"

// "--help" and "--version" as a tool's only argument, against the command
// lines around them that stay the tool's own.

enum class Answer {
    help,     // usage on standard output, status 0
    version,  // name and version, status 0
    own,      // the tool's own answer, as before: `status` and `out`
    clock,    // the tool's own answer to a window: 0 or 1 by the clock, nothing printed
};

struct AboutRow {
    std::vector<std::string> args;
    Answer answer;
    int status;  // for own: the status and standard output expected
    std::string out;
};

// Every file and directory under dir with its size, for a tree that a run
// must leave as it found it.
inline std::map<std::string, long long> tree_of(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::map<std::string, long long> tree;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
        tree[fs::relative(e.path(), dir).generic_string()] =
            e.is_regular_file() ? static_cast<long long>(e.file_size()) : -1;
    return tree;
}

// Runs tool with each row's arguments, in a directory that holds a
// directory of each of the two names with a lock file and an article in it
// (what a tool that took the word for a path would touch), and checks the
// answer; a help or version answer leaves that directory as it was.
inline void expect_about_rows(const std::string& tool, const std::vector<AboutRow>& rows)
{
    for (const AboutRow& row : rows) {
        std::string line;
        for (const std::string& a : row.args)
            line += " '" + a + "'";
        SCOPED_TRACE(tool + line);
        TempDir dir;
        for (const char* name : {"--help", "--version"}) {
            write_file(dir / name + "/a.lck", "");
            write_file(dir / name + "/a.txt", "Message-ID: <a@x>\n");
        }
        const std::map<std::string, long long> before = tree_of(dir.path());
        std::vector<std::string> argv{tool_path(tool)};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        ProcessOptions options;
        options.cwd = dir.path();
        ProcessResult r = run_process(argv, options);
        EXPECT_FALSE(r.crashed());
        switch (row.answer) {
        case Answer::help:
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out.rfind("Usage: " + tool + " ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("\n  --help "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\n  --version "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("See " + tool + "(1).\n"), std::string::npos) << r.out;
            break;
        case Answer::version:
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, tool + " (spool-tools) " SPOOL_VERSION "\n");
            break;
        case Answer::own:
            EXPECT_EQ(r.status, row.status);
            EXPECT_EQ(r.out, row.out);
            break;
        case Answer::clock:
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
            EXPECT_EQ(r.out, "");
            break;
        }
        if (row.answer == Answer::help || row.answer == Answer::version) {
            EXPECT_EQ(tree_of(dir.path()), before);
        }
    }
}
