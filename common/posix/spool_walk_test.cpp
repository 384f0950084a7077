#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dir_search.h"
#include "process.h"
#include "spool_walk.h"
#include "spool_walk_test.h"

// The walk against what only POSIX has: links and FIFOs, a directory handle
// that holds its directory whatever its name comes to lead to, and a
// descriptor limit.

namespace {

struct Reported {
    std::vector<std::string> files;
    std::vector<std::string> misses;  // "open PATH" or "read PATH"
};

Reported walked_in(DirHandle top, const std::string& name, const std::function<void(const WalkFile&)>& also = {})
{
    struct Context {
        Reported seen;
        const std::function<void(const WalkFile&)>& also;
    } context{{}, also};
    WalkMemory* memory = walk_memory_new();
    EXPECT_NE(memory, nullptr);
    WalkResult result = spool_walk_in(
        top, name.c_str(), "*.txt",
        [](void* c, const WalkFile& file) {
            Context& self = *static_cast<Context*>(c);
            self.seen.files.emplace_back(file.path);
            if (self.also)
                self.also(file);
        },
        [](void* c, WalkMiss miss, const char* path) {
            static_cast<Context*>(c)->seen.misses.push_back((miss == WalkMiss::unopenable ? "open " : "read ") +
                                                            std::string(path));
        },
        &context, *memory, dir_open_budget());
    EXPECT_EQ(result, WalkResult::done);
    walk_memory_free(memory);
    return context.seen;
}

// Runs a check once as is, and once with a descriptor limit so low that the
// walk holds no descriptor for the levels above the one it stands in.
template <class Check> void with_and_without_descriptors(Check check)
{
    check();
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 20;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    check();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(SpoolWalkPosix, LeavesHiddenEntriesLinksAndSpecialFilesAlone)
{
    TempDir dir;
    std::string top = dir / "spool";
    write_file(top + "/a.txt", "x");
    write_file(top + "/.hidden.txt", "x");
    write_file(top + "/.group/inside.txt", "x");
    write_file(dir / "outside/secret.txt", "x");
    make_dirs(top + "/folder.txt");
    write_file(top + "/folder.txt/in.txt", "x");
    ASSERT_EQ(symlink("a.txt", (top + "/link.txt").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (top + "/out").c_str()), 0);
    ASSERT_EQ(symlink("../outside/secret.txt", (top + "/secret.txt").c_str()), 0);
    ASSERT_EQ(mkfifo((top + "/pipe.txt").c_str(), 0644), 0);
    std::vector<std::string> paths = walked(top);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{top + "/a.txt", top + "/folder.txt/in.txt"}));
}

TEST(SpoolWalkPosix, WalksTheOpenDirectoryItIsGivenWithoutLookingItUpAgain)
{
    TempDir dir;
    write_file(dir / "spool/a.txt", "x");
    write_file(dir / "spool/g/h/b.txt", "x");
    DirHandle top;
    ASSERT_EQ(dir_open((dir / "spool").c_str(), &top), 0);
    // The name now leads elsewhere; the paths handed over still use it.
    ASSERT_EQ(rename((dir / "spool").c_str(), (dir / "moved").c_str()), 0);
    write_file(dir / "spool/decoy.txt", "x");
    Reported seen = walked_in(top, "typed");
    dir_close(top);
    std::sort(seen.files.begin(), seen.files.end());
    EXPECT_EQ(seen.files, (std::vector<std::string>{"typed/a.txt", "typed/g/h/b.txt"}));
    EXPECT_TRUE(seen.misses.empty());
}

// A change made to the tree when the walk hands over its first file, and
// what the walk must hand over and report after it.
struct TreeChange {
    const char* what;
    std::vector<std::string> files;  // made below the top
    // here is the directory of the first file handed over.
    std::function<void(const TempDir& dir, const std::string& top, const std::string& here)> change;
    std::function<void(const std::string& top, const Reported& seen)> check;
};

std::vector<TreeChange> tree_changes()
{
    return {
        {"a directory listed with its parent is removed before its turn",
         {"a.txt", "g/b.txt", "h/c.txt"},
         [](const TempDir&, const std::string& top, const std::string&) {
             run_shell("rm -rf " + shell_quote(top + "/g"));
         },
         [](const std::string& top, const Reported& seen) {
             EXPECT_EQ(seen.files, (std::vector<std::string>{top + "/a.txt", top + "/h/c.txt"}));
             EXPECT_EQ(seen.misses, (std::vector<std::string>{"open " + top + "/g"}));
         }},
        // The directory the walk stands in is moved out of the tree, and a
        // link to somewhere outside put in the place of every other one.
        {"directories moved out or swapped for links while the walk is below them",
         {"a/deep/x.txt", "b/y.txt", "c/z.txt"},
         [](const TempDir& dir, const std::string& top, const std::string& here) {
             write_file(dir / "outside/z.txt", "x");
             ASSERT_EQ(rename(here.c_str(), (dir / "moved").c_str()), 0);
             for (const char* other : {"a", "b", "c"}) {
                 std::string sub = top + "/" + other;
                 if (sub != here && here.rfind(sub + "/", 0) != 0 && exists(sub)) {
                     run_shell("rm -rf " + shell_quote(sub));
                     ASSERT_EQ(symlink((dir / "outside").c_str(), sub.c_str()), 0);
                 }
             }
         },
         [](const std::string&, const Reported& seen) { EXPECT_EQ(seen.files.size(), 1u); }},
    };
}

TEST(SpoolWalkPosix, TreeChangedWhileItIsWalked)
{
    for (const TreeChange& c : tree_changes()) {
        SCOPED_TRACE(c.what);
        with_and_without_descriptors([&] {
            TempDir dir;
            std::string top = dir / "spool";
            for (const std::string& file : c.files)
                write_file(top + "/" + file, "x");
            DirHandle handle;
            ASSERT_EQ(dir_open(top.c_str(), &handle), 0);
            bool changed = false;
            Reported seen = walked_in(handle, top, [&](const WalkFile& file) {
                if (changed)
                    return;
                changed = true;
                std::string path = file.path;
                c.change(dir, top, path.substr(0, path.rfind('/')));
            });
            dir_close(handle);
            c.check(top, seen);
        });
    }
}

TEST(SpoolWalkPosix, DeepTreesAreWalkedWholeWithFewDescriptors)
{
    with_and_without_descriptors(expect_deep_tree_walked_whole);
}

}  // namespace
