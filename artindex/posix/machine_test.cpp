// The platform layer of the reading threads, where its answers steer them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "machine.h"

namespace {

// A file system that cannot say whether a file is in memory (tmpfs cannot)
// must not make every prefetch look like a miss: the hint threads would
// then open every article a second time for nothing.
TEST(ArtindexMachine, PrefetchWhereTheCacheCannotBeAskedCountsAsCached)
{
    char dir_path[] = "/dev/shm/artindex-prefetch-XXXXXX";
    if (mkdtemp(dir_path) == nullptr)
        GTEST_SKIP() << "no /dev/shm to write to";
    std::string file = std::string(dir_path) + "/1";
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("Message-ID: <a@b>\n\nbody\n", out);
    ASSERT_EQ(std::fclose(out), 0);
    DirHandle dir;
    ASSERT_EQ(dir_open(dir_path, &dir), 0);
    EXPECT_EQ(file_prefetch(dir, "1"), 1);
    EXPECT_EQ(file_prefetch(dir, "1"), 1);
    EXPECT_EQ(file_prefetch(dir, "missing"), -1);
    dir_close(dir);
    unlink(file.c_str());
    rmdir(dir_path);
}

}  // namespace
