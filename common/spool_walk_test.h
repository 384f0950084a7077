#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"
#include "spool_walk.h"

// What the walk's tests of every platform share.

inline std::vector<std::string> walked(const std::string& top, const char* pattern = "*.txt")
{
    std::vector<std::string> paths;
    spool_walk(top.c_str(), pattern, [&](const WalkFile& file) { paths.emplace_back(file.path); });
    return paths;
}

// The walk's order, whatever order the directories list their entries in:
// a directory's own files come before anything below it, and everything
// below one sub-directory comes together.
inline void expect_depth_first(const std::vector<std::string>& paths)
{
    auto dir_of = [](const std::string& p) { return p.substr(0, p.rfind('/')); };
    auto below = [](const std::string& p, const std::string& d) { return p.rfind(d + "/", 0) == 0; };
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string d = dir_of(paths[i]);
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_FALSE(below(paths[j], d) && dir_of(paths[j]) != d)
                << paths[j] << " (below " << d << ") came before " << paths[i];
        // Once the walk has left a directory it never comes back to it.
        for (std::size_t j = i + 1; j < paths.size(); ++j) {
            if (below(paths[j], d)) {
                for (std::size_t k = i + 1; k < j; ++k)
                    EXPECT_TRUE(below(paths[k], d)) << paths[k] << " interrupts " << d;
            }
        }
    }
}

// A tree a hundred levels deep with a side branch at every level, walked
// whole and depth first.
inline void expect_deep_tree_walked_whole()
{
    TempDir dir;
    std::string path = dir / "spool";
    std::vector<std::string> expected;
    for (int level = 0; level < 100; ++level) {
        path += "/d" + std::to_string(level % 3);
        write_file(path + "/a.txt", "");
        write_file(path + "/../side" + std::to_string(level) + "/b.txt", "");
        expected.push_back(path + "/a.txt");
        expected.push_back(path.substr(0, path.rfind('/')) + "/side" + std::to_string(level) + "/b.txt");
    }
    std::vector<std::string> paths = walked(dir / "spool");
    expect_depth_first(paths);
    std::sort(paths.begin(), paths.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
}
