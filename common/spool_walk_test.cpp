/*
 * Builds real trees in temporary directories, walks them through spool_walk and compares the paths
 * handed over with the files written. Directories may list their entries in any order, so paths
 * are compared sorted or as sets. The order itself is checked by expect_depth_first, which needs
 * the paths unsorted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "file_io.h"
#include "process.h"
#include "spool_walk.h"
#include "spool_walk_test.h"

namespace {

TEST(SpoolWalk, HandsOverEveryMatchingFileDepthFirst)
{
    TempDir dir;
    std::string top = dir / "spool";
    // c.TXT must come back as well: the default pattern "*.txt" is matched without regard to case.
    for (const char* f : {"a.txt", "c.TXT", "s/b.txt", "s/x/y/z/deep.txt", "s/x/mid.txt", "t/u.txt", "t/v/w.txt",
                          "t/v/w2.txt", "ignore.lck", "noext", "s/x/other.doc"})
        write_file(top + "/" + f, "x");
    std::vector<std::string> paths = walked(top);
    std::vector<std::string> sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected;
    for (const char* f :
         {"a.txt", "c.TXT", "s/b.txt", "s/x/mid.txt", "s/x/y/z/deep.txt", "t/u.txt", "t/v/w.txt", "t/v/w2.txt"})
        expected.push_back(top + "/" + f);
    EXPECT_EQ(sorted, expected);
    expect_depth_first(paths);
}

TEST(SpoolWalk, TopThatIsNoDirectoryIsEmpty)
{
    TempDir dir;
    // The name fits the pattern, so a walk that took a plain file as its top could hand it over.
    write_file(dir / "plain.txt", "x");
    EXPECT_TRUE(walked(dir / "missing").empty());
    EXPECT_TRUE(walked(dir / "plain.txt").empty());
    EXPECT_TRUE(walked("").empty());
}

TEST(SpoolWalk, DirectoryStringIsKeptAsTyped)
{
    TempDir dir;
    write_file(dir / "spool/g/a.txt", "x");
    // The walk puts its own "/" after the string, so one typed at the end shows twice.
    EXPECT_EQ(walked(dir / "spool/"), (std::vector<std::string>{dir / "spool//g/a.txt"}));
    EXPECT_EQ(walked(dir.path() + "/./spool"), (std::vector<std::string>{dir.path() + "/./spool/g/a.txt"}));
}

TEST(SpoolWalk, ActionMayRemoveWhatItIsHanded)
{
    TempDir dir;
    std::string top = dir / "spool";
    std::set<std::string> made;
    for (int i = 0; i < 300; ++i) {
        std::string path = top + "/g" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".lck";
        write_file(path, "");
        made.insert(path);
    }
    std::vector<std::string> handed;
    spool_walk(top.c_str(), "*.lck", [&](const WalkFile& file) {
        handed.emplace_back(file.path);
        // Runs inside dir_list's call for this same directory, before the walk goes below it.
        EXPECT_EQ(file_remove_in(file.dir, file.name), 0);
    });
    // A file handed over twice would vanish in the set below; the count shows it.
    EXPECT_EQ(handed.size(), made.size());
    EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()), made);
    for (const std::string& path : made)
        EXPECT_FALSE(exists(path));
}

TEST(SpoolWalk, DeepTreesAreWalkedWhole)
{
    expect_deep_tree_walked_whole();
}

}  // namespace
