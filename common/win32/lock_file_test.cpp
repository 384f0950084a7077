#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "dir_search.h"
#include "lock.h"
#include "lock_file.h"
#include "process.h"
#include "win32/attributes.h"

// Locks held as Windows holds them: open without delete sharing, so that
// neither a deletion nor a sweep's open for one gets through.

namespace {

bool deletable(const std::string& path)
{
    std::wstring wide(path.begin(), path.end());
    return DeleteFileW(wide.c_str()) != 0;
}

TEST(LockFileWin32, HeldLockCannotBeDeletedAndReleaseDeletesIt)
{
    TempDir dir;
    Lock lock = acquire_lock(dir.path().c_str(), "history");
    ASSERT_TRUE(lock_held(lock));
    EXPECT_FALSE(deletable(dir / "history.lck"));
    EXPECT_TRUE(exists(dir / "history.lck"));
    EXPECT_EQ(release_lock(lock), 0);
    EXPECT_FALSE(exists(dir / "history.lck"));
}

TEST(LockFileWin32, SweepKeepsAHeldLockAndDeletesAFreeOne)
{
    TempDir dir;
    write_file(dir / "left.lck", "");
    Lock held = acquire_lock(dir.path().c_str(), "history");
    ASSERT_TRUE(lock_held(held));
    DirHandle handle;
    ASSERT_EQ(dir_open(dir.path().c_str(), &handle), 0);

    HeldLock lock;
    EXPECT_EQ(lock_file_take_in(handle, "history.lck", &lock), LockUse::in_use);
    EXPECT_FALSE(lock_held(lock));
    ASSERT_EQ(lock_file_take_in(handle, "left.lck", &lock), LockUse::free);
    EXPECT_EQ(lock_file_remove_in(handle, "left.lck", lock), 0);
    EXPECT_FALSE(exists(dir / "left.lck"));
    EXPECT_TRUE(exists(dir / "history.lck"));

    dir_close(handle);
    EXPECT_EQ(release_lock(held), 0);
}

// A holder's own file goes at its release even when it was made read-only
// meanwhile: a lock left behind would refuse every later run.
TEST(LockFileWin32, ReleaseDeletesItsOwnFileMadeReadOnly)
{
    TempDir dir;
    Lock lock = acquire_lock(dir.path().c_str(), "history");
    ASSERT_TRUE(lock_held(lock));
    set_attributes(dir / "history.lck", FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(release_lock(lock), 0);
    EXPECT_FALSE(exists(dir / "history.lck"));
    if (exists(dir / "history.lck"))
        set_attributes(dir / "history.lck", FILE_ATTRIBUTE_NORMAL);
}

TEST(LockFileWin32, ReadOnlyLockIsNotDeleted)
{
    TempDir dir;
    write_file(dir / "ro.lck", "");
    set_attributes(dir / "ro.lck", FILE_ATTRIBUTE_READONLY);
    DirHandle handle;
    ASSERT_EQ(dir_open(dir.path().c_str(), &handle), 0);
    HeldLock lock;
    ASSERT_EQ(lock_file_take_in(handle, "ro.lck", &lock), LockUse::free);
    EXPECT_EQ(lock_file_remove_in(handle, "ro.lck", lock), -1);
    EXPECT_TRUE(exists(dir / "ro.lck"));
    dir_close(handle);
    set_attributes(dir / "ro.lck", FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
