#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lock.h"
#include "process.h"

namespace {

TEST(Lock, AcquireCreatesAnEmptyFileAndASecondAcquireFails)
{
    TempDir dir;
    ASSERT_EQ(acquire_lock(dir.path().c_str(), "history"), 0);
    ASSERT_TRUE(exists(dir / "history.lck"));
    EXPECT_EQ(read_file(dir / "history.lck"), "");
    struct stat st;
    ASSERT_EQ(stat((dir / "history.lck").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);

    EXPECT_EQ(acquire_lock(dir.path().c_str(), "history"), -1);
    EXPECT_TRUE(exists(dir / "history.lck"));
}

TEST(Lock, ReleaseDeletesOnceThenFails)
{
    TempDir dir;
    ASSERT_EQ(acquire_lock(dir.path().c_str(), "history"), 0);
    EXPECT_EQ(release_lock(dir.path().c_str(), "history"), 0);
    EXPECT_FALSE(exists(dir / "history.lck"));
    EXPECT_EQ(release_lock(dir.path().c_str(), "history"), -1);
    EXPECT_EQ(acquire_lock(dir.path().c_str(), "history"), 0);
}

TEST(Lock, AnythingInTheLocksPlaceRefusesIt)
{
    TempDir dir;
    make_dirs(dir / "dirlock/history.lck");
    EXPECT_EQ(acquire_lock((dir / "dirlock").c_str(), "history"), -1);

    write_file(dir / "leftover/history.lck", "stale");
    chmod((dir / "leftover/history.lck").c_str(), 0444);
    EXPECT_EQ(acquire_lock((dir / "leftover").c_str(), "history"), -1);
    EXPECT_EQ(read_file(dir / "leftover/history.lck"), "stale");
}

TEST(Lock, MissingOrEmptyDirectoryCannotBeLocked)
{
    TempDir dir;
    EXPECT_EQ(acquire_lock((dir / "missing").c_str(), "history"), -1);
    EXPECT_FALSE(exists(dir / "missing"));
    EXPECT_EQ(acquire_lock("", "history"), -1);
    EXPECT_EQ(release_lock("", "history"), -1);
}

TEST(Lock, DirectoryStringIsUsedAsGiven)
{
    TempDir dir;
    make_dirs(dir / "news");
    std::string trailing = dir / "news/";
    ASSERT_EQ(acquire_lock(trailing.c_str(), "history"), 0);
    EXPECT_TRUE(exists(dir / "news/history.lck"));
    EXPECT_EQ(release_lock(trailing.c_str(), "history"), 0);
}

}  // namespace
