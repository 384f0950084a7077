#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dir_search.h"
#include "process.h"

// dir_open reads a directory's first entries to prove it can be listed;
// the listing that follows must hand over each entry once, however the
// opens and listings of several directories interleave.

namespace {

// More entries than the first reading holds, so that listing goes on past it.
std::vector<std::string> make_entries(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    for (int i = 0; i < 1500; ++i)
        names.push_back(prefix + std::string(40, 'n') + std::to_string(i));
    for (const std::string& name : names)
        write_file(dir + "/" + name, "");
    std::sort(names.begin(), names.end());
    return names;
}

void add_name(void* names, const char* name, EntryKind)
{
    static_cast<std::vector<std::string>*>(names)->push_back(name);
}

std::vector<std::string> listed(DirHandle dir)
{
    std::vector<std::string> names;
    EXPECT_EQ(dir_list(dir, add_name, &names), 0);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DirList, EveryEntryOnceAfterTheOpenHasReadTheFirstOnes)
{
    TempDir dir;
    const std::vector<std::string> a = make_entries(dir / "a", "a");
    const std::vector<std::string> b = make_entries(dir / "b", "b");
    const std::string path_a = dir / "a";
    const std::string path_b = dir / "b";

    DirHandle first;
    ASSERT_EQ(dir_open(path_a.c_str(), &first), 0);
    EXPECT_EQ(listed(first), a);
    dir_close(first);

    // The second open takes the place of the first one's waiting entries.
    DirHandle second;
    ASSERT_EQ(dir_open(path_a.c_str(), &first), 0);
    ASSERT_EQ(dir_open(path_b.c_str(), &second), 0);
    EXPECT_EQ(listed(first), a);
    EXPECT_EQ(listed(second), b);
    dir_close(first);
    dir_close(second);

    // A directory opened below one being left unlisted.
    ASSERT_EQ(dir_open(path_a.c_str(), &first), 0);
    ASSERT_EQ(dir_open_child(first, "..", &second), 0);
    DirHandle child;
    ASSERT_EQ(dir_open_child(second, "b", &child), 0);
    EXPECT_EQ(listed(child), b);
    EXPECT_EQ(listed(first), a);
    dir_close(child);
    dir_close(second);
    dir_close(first);
}

// A copy shares the original's offset, which the open has moved past the
// first entries: the copy must list them all the same once the original,
// which holds them, is closed.
TEST(DirList, CopyListsEveryEntryAfterTheOpenReadTheFirstOnes)
{
    TempDir dir;
    const std::vector<std::string> a = make_entries(dir / "a", "a");
    const std::string path_a = dir / "a";
    DirHandle original;
    DirHandle copy;
    ASSERT_EQ(dir_open(path_a.c_str(), &original), 0);
    ASSERT_EQ(dir_duplicate(original, &copy), 0);
    dir_close(original);
    EXPECT_EQ(listed(copy), a);
    dir_close(copy);
}

}  // namespace
