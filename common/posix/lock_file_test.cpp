#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dir_search.h"
#include "lock.h"
#include "lock_file.h"
#include "process.h"

// Locks held as POSIX holds them: open under flock, which a sweep tests
// without waiting.

namespace {

// Whether another open of path could take the lock now, as a sweep would.
bool free_to_take(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return taken;
}

int descriptor(const Lock& lock) { return static_cast<int>(lock.held.token); }

TEST(LockFilePosix, HeldUnderTheSystemsLockAndKeptFromChildren)
{
    TempDir dir;
    Lock lock = acquire_lock(dir.path().c_str(), "history");
    ASSERT_TRUE(lock_held(lock));
    EXPECT_GT(descriptor(lock), 2);
    EXPECT_FALSE(free_to_take(dir / "history.lck"));
    struct stat st;
    ASSERT_EQ(stat((dir / "history.lck").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A child started by the holder has no copy of the descriptor, and
    // finds the lock held all the same.
    std::string child = "[ ! -e /dev/fd/" + std::to_string(descriptor(lock)) + " ] && ! flock -n " +
                        shell_quote(dir / "history.lck") + " true";
    EXPECT_EQ(std::system(child.c_str()), 0);
    EXPECT_FALSE(free_to_take(dir / "history.lck"));
    int fd = descriptor(lock);
    EXPECT_EQ(release_lock(lock), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(LockFilePosix, NeverTakesAStandardStreamsDescriptor)
{
    TempDir dir;
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    close(0);
    Lock lock = acquire_lock(dir.path().c_str(), "history");
    EXPECT_GT(descriptor(lock), 2);
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    EXPECT_EQ(release_lock(lock), 0);
    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
}

TEST(LockFilePosix, LinkInTheLocksPlaceIsNotFollowed)
{
    TempDir dir;
    ASSERT_EQ(symlink("elsewhere", (dir / "history.lck").c_str()), 0);
    EXPECT_FALSE(lock_held(acquire_lock(dir.path().c_str(), "history")));
    EXPECT_FALSE(exists(dir / "elsewhere"));
}

// Swept and made again by someone else while held: the new file is theirs.
TEST(LockFilePosix, ReleaseLeavesALockFileThatIsNoLongerItsOwn)
{
    TempDir dir;
    Lock lock = acquire_lock(dir.path().c_str(), "history");
    ASSERT_TRUE(lock_held(lock));
    ASSERT_EQ(unlink((dir / "history.lck").c_str()), 0);
    write_file(dir / "history.lck", "theirs");
    EXPECT_EQ(release_lock(lock), lock_gone);
    EXPECT_EQ(read_file(dir / "history.lck"), "theirs");
    EXPECT_TRUE(free_to_take(dir / "history.lck"));
}

struct SweepOne : ::testing::Test {
    TempDir dir;
    DirHandle handle;
    void SetUp() override { ASSERT_EQ(dir_open(dir.path().c_str(), &handle), 0); }
    void TearDown() override { dir_close(handle); }
};

TEST_F(SweepOne, LockNobodyHoldsIsTakenAndDeleted)
{
    write_file(dir / "a.lck", "");
    HeldLock lock;
    ASSERT_EQ(lock_file_take_in(handle, "a.lck", &lock), LockUse::free);
    EXPECT_FALSE(free_to_take(dir / "a.lck"));
    EXPECT_EQ(lock_file_remove_in(handle, "a.lck", lock), 0);
    EXPECT_FALSE(exists(dir / "a.lck"));
}

TEST_F(SweepOne, LockInUseIsLeftAsItIs)
{
    Lock held = acquire_lock(dir.path().c_str(), "history");
    ASSERT_TRUE(lock_held(held));
    HeldLock lock;
    EXPECT_EQ(lock_file_take_in(handle, "history.lck", &lock), LockUse::in_use);
    EXPECT_FALSE(lock_held(lock));
    EXPECT_TRUE(exists(dir / "history.lck"));
    EXPECT_EQ(release_lock(held), 0);
}

// Only a regular file is a lock: a link, a FIFO or a directory swapped in
// under a lock's name is neither opened (a FIFO's open could wait) nor
// deleted.
TEST_F(SweepOne, AnythingButARegularFileIsLeftAlone)
{
    ASSERT_EQ(symlink("nowhere", (dir / "link.lck").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.lck").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "dir.lck").c_str(), 0700), 0);
    for (const char* name : {"link.lck", "fifo.lck", "dir.lck", "gone.lck"}) {
        SCOPED_TRACE(name);
        HeldLock lock;
        EXPECT_EQ(lock_file_take_in(handle, name, &lock), LockUse::unknown);
        EXPECT_FALSE(lock_held(lock));
    }
    struct stat st;
    EXPECT_EQ(lstat((dir / "link.lck").c_str(), &st), 0);
    EXPECT_TRUE(exists(dir / "fifo.lck"));
    EXPECT_TRUE(exists(dir / "dir.lck"));
}

// One that the sweep may not open for writing is tested through a read-only
// open; one that it may not open at all (another user's) may be held by
// that user and cannot be tested: it stays. Root opens both.
TEST_F(SweepOne, LockWithoutWritePermissionIsTestedOrKept)
{
    write_file(dir / "ro.lck", "");
    ASSERT_EQ(chmod((dir / "ro.lck").c_str(), 0400), 0);
    write_file(dir / "none.lck", "");
    ASSERT_EQ(chmod((dir / "none.lck").c_str(), 0), 0);
    bool root = geteuid() == 0;
    HeldLock lock;
    ASSERT_EQ(lock_file_take_in(handle, "ro.lck", &lock), LockUse::free);
    EXPECT_EQ(lock_file_remove_in(handle, "ro.lck", lock), 0);
    EXPECT_FALSE(exists(dir / "ro.lck"));
    ASSERT_EQ(lock_file_take_in(handle, "none.lck", &lock), root ? LockUse::free : LockUse::untestable);
    EXPECT_EQ(lock_held(lock), root);
    if (root) {
        EXPECT_EQ(lock_file_remove_in(handle, "none.lck", lock), 0);
    }
    EXPECT_EQ(exists(dir / "none.lck"), !root);
}

// A run that made its lock again after the sweep opened the old one.
TEST_F(SweepOne, LockMadeAgainMeanwhileStays)
{
    write_file(dir / "history.lck", "");
    HeldLock lock;
    ASSERT_EQ(lock_file_take_in(handle, "history.lck", &lock), LockUse::free);
    ASSERT_EQ(unlink((dir / "history.lck").c_str()), 0);
    Lock held = acquire_lock(dir.path().c_str(), "history");
    ASSERT_TRUE(lock_held(held));
    EXPECT_EQ(lock_file_remove_in(handle, "history.lck", lock), -1);
    EXPECT_TRUE(exists(dir / "history.lck"));
    EXPECT_EQ(release_lock(held), 0);
}

}  // namespace
