#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "file_io.h"
#include "process.h"
#include "spool_walk.h"

namespace {

std::vector<std::string> walked(const std::string &top, const char *pattern = "*.txt")
{
    std::vector<std::string> paths;
    spool_walk(top.c_str(), pattern, [&](const WalkFile &file) { paths.emplace_back(file.path); });
    return paths;
}

// The walk's order, whatever order the directories list their entries in:
// a directory's own files come before anything below it, and everything
// below one sub-directory comes together.
void expect_depth_first(const std::vector<std::string> &paths)
{
    auto dir_of = [](const std::string &p) { return p.substr(0, p.rfind('/')); };
    auto below = [](const std::string &p, const std::string &d) { return p.rfind(d + "/", 0) == 0; };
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

TEST(SpoolWalk, HandsOverEveryMatchingFileDepthFirst)
{
    TempDir dir;
    std::string top = dir / "spool";
    for (const char *f : {"a.txt", "c.TXT", "s/b.txt", "s/x/y/z/deep.txt", "s/x/mid.txt", "t/u.txt", "t/v/w.txt",
                          "t/v/w2.txt", "ignore.lck", "noext", "s/x/other.doc"})
        write_file(top + "/" + f, "x");
    std::vector<std::string> paths = walked(top);
    std::vector<std::string> sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected;
    for (const char *f :
         {"a.txt", "c.TXT", "s/b.txt", "s/x/mid.txt", "s/x/y/z/deep.txt", "t/u.txt", "t/v/w.txt", "t/v/w2.txt"})
        expected.push_back(top + "/" + f);
    EXPECT_EQ(sorted, expected);
    expect_depth_first(paths);
}

TEST(SpoolWalk, LeavesHiddenEntriesLinksAndSpecialFilesAlone)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX links and FIFOs; the Windows attributes have tests of their own";
#else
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
#endif
}

TEST(SpoolWalk, TopThatIsNoDirectoryIsEmpty)
{
    TempDir dir;
    write_file(dir / "plain.txt", "x");
    EXPECT_TRUE(walked(dir / "missing").empty());
    EXPECT_TRUE(walked(dir / "plain.txt").empty());
    EXPECT_TRUE(walked("").empty());
}

#ifndef _WIN32  // the tests that walk an open directory by hand are POSIX ones
struct Reported {
    std::vector<std::string> files;
    std::vector<std::string> misses;  // "open PATH" or "read PATH"
};

Reported walked_in(DirHandle top, const std::string &name, const std::function<void(const WalkFile &)> &also = {})
{
    struct Context {
        Reported seen;
        const std::function<void(const WalkFile &)> &also;
    } context{{}, also};
    WalkMemory *memory = walk_memory_new();
    EXPECT_NE(memory, nullptr);
    WalkResult result = spool_walk_in(
        top, name.c_str(), "*.txt",
        [](void *c, const WalkFile &file) {
            Context &self = *static_cast<Context *>(c);
            self.seen.files.emplace_back(file.path);
            if (self.also)
                self.also(file);
        },
        [](void *c, WalkMiss miss, const char *path) {
            static_cast<Context *>(c)->seen.misses.push_back((miss == WalkMiss::unopenable ? "open " : "read ") +
                                                             std::string(path));
        },
        &context, *memory);
    EXPECT_EQ(result, WalkResult::done);
    walk_memory_free(memory);
    return context.seen;
}
#endif

TEST(SpoolWalk, WalksTheOpenDirectoryItIsGivenWithoutLookingItUpAgain)
{
#ifdef _WIN32
    GTEST_SKIP() << "a Win32 directory handle is its path";
#else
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
#endif
}

TEST(SpoolWalk, ReportsADirectoryThatIsGoneWhenItsTurnComes)
{
#ifdef _WIN32
    GTEST_SKIP() << "rm; a Win32 listing need not show what was removed during it";
#else
    TempDir dir;
    std::string top = dir / "spool";
    write_file(top + "/a.txt", "x");
    write_file(top + "/g/b.txt", "x");
    write_file(top + "/h/c.txt", "x");
    DirHandle handle;
    ASSERT_EQ(dir_open(top.c_str(), &handle), 0);
    // Listed with its parent, removed before the walk goes down into it.
    Reported seen = walked_in(handle, top, [&](const WalkFile &file) {
        if (std::string(file.name) == "a.txt")
            run_shell("rm -rf " + shell_quote(top + "/g"));
    });
    dir_close(handle);
    EXPECT_EQ(seen.files, (std::vector<std::string>{top + "/a.txt", top + "/h/c.txt"}));
    EXPECT_EQ(seen.misses, (std::vector<std::string>{"open " + top + "/g"}));
#endif
}

TEST(SpoolWalk, DirectoryStringIsKeptAsTyped)
{
    TempDir dir;
    write_file(dir / "spool/g/a.txt", "x");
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
    spool_walk(top.c_str(), "*.lck", [&](const WalkFile &file) {
        handed.emplace_back(file.path);
        EXPECT_EQ(file_remove_in(file.dir, file.name), 0);
    });
    EXPECT_EQ(handed.size(), made.size());
    EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()), made);
    for (const std::string &path : made)
        EXPECT_FALSE(exists(path));
}

// Runs a check once as is, and once with a descriptor limit so low that the
// walk holds no descriptor for the levels above the one it stands in.
template <class Check> void with_and_without_descriptors(Check check)
{
    check();
#ifndef _WIN32  // a Win32 directory handle is a path and holds no descriptor
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 20;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    check();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
#endif
}

TEST(SpoolWalk, DeepTreesAreWalkedWholeWithFewDescriptors)
{
    with_and_without_descriptors([] {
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
    });
}

TEST(SpoolWalk, SkipsWhatIsRemovedOrSwappedForALinkWhileItWalksBelow)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX links";
#else
    with_and_without_descriptors([] {
        TempDir dir;
        std::string top = dir / "spool";
        write_file(top + "/a/deep/x.txt", "x");
        write_file(top + "/b/y.txt", "x");
        write_file(top + "/c/z.txt", "x");
        write_file(dir / "outside/z.txt", "x");
        std::vector<std::string> paths;
        bool swapped = false;
        spool_walk(top.c_str(), "*.txt", [&](const WalkFile &file) {
            paths.emplace_back(file.path);
            if (!swapped) {
                // Move the directory the walk stands in out of the tree, and put
                // a link to somewhere outside in the place of every other one.
                swapped = true;
                std::string here = std::string(file.path).substr(0, std::string(file.path).rfind('/'));
                ASSERT_EQ(rename(here.c_str(), (dir / "moved").c_str()), 0);
                for (const char *other : {"a", "b", "c"}) {
                    std::string sub = top + "/" + other;
                    if (sub != here && here.rfind(sub + "/", 0) != 0 && exists(sub)) {
                        run_shell("rm -rf " + shell_quote(sub));
                        ASSERT_EQ(symlink((dir / "outside").c_str(), sub.c_str()), 0);
                    }
                }
            }
        });
        ASSERT_EQ(paths.size(), 1u);
    });
#endif
}

} // namespace
