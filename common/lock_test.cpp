#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <sys/stat.h>

#include "lock.h"
#include "process.h"

#ifdef _WIN32
#include <windows.h>

#include "win32/attributes.h"

// This program is linked with malloc wrapped (CMakeLists.txt): every call
// of malloc in it, the lock's own among them, comes here, so that a test can
// make memory run out at a moment of its choosing.
extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __wrap_malloc(std::size_t size);

namespace {

bool refusing_malloc = false;
int malloc_refused = 0;

}  // namespace

extern "C" void* __wrap_malloc(std::size_t size)
{
    if (refusing_malloc) {
        ++malloc_refused;
        return nullptr;
    }
    return __real_malloc(size);
}
#endif

namespace {

TEST(Lock, AcquireCreatesAnEmptyFileAndASecondAcquireFails)
{
    TempDir dir;
    Lock lock = acquire_lock(dir.path().c_str(), "history");
    ASSERT_TRUE(lock_held(lock));
    ASSERT_TRUE(exists(dir / "history.lck"));
    // Looked at without opening it: on Windows a held lock shares no deletion,
    // so most opens of it are refused.
    struct stat st;
    ASSERT_EQ(stat((dir / "history.lck").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);

    EXPECT_FALSE(lock_held(acquire_lock(dir.path().c_str(), "history")));
    EXPECT_TRUE(exists(dir / "history.lck"));
    EXPECT_EQ(release_lock(lock), 0);
}

TEST(Lock, ReleaseDeletesAndTheLockCanBeTakenAgain)
{
    TempDir dir;
    Lock lock = acquire_lock(dir.path().c_str(), "history");
    ASSERT_TRUE(lock_held(lock));
    EXPECT_EQ(release_lock(lock), 0);
    EXPECT_FALSE(exists(dir / "history.lck"));
    // A lock released holds nothing: releasing it again deletes nothing.
    EXPECT_FALSE(lock_held(lock));
    EXPECT_EQ(release_lock(lock), -1);
    Lock again = acquire_lock(dir.path().c_str(), "history");
    EXPECT_TRUE(lock_held(again));
    EXPECT_EQ(release_lock(again), 0);
}

// A lock handed on is released once, by whoever holds it last: the one it
// was moved from holds nothing, and releasing that deletes nothing.
TEST(Lock, MovedLockIsReleasedOnceByItsNewHolder)
{
    TempDir dir;
    Lock first = acquire_lock(dir.path().c_str(), "history");
    ASSERT_TRUE(lock_held(first));
    Lock second = std::move(first);
    EXPECT_FALSE(lock_held(first));
    EXPECT_EQ(first.path, nullptr);
    EXPECT_EQ(release_lock(first), -1);
    EXPECT_TRUE(exists(dir / "history.lck"));
    ASSERT_TRUE(lock_held(second));
    EXPECT_EQ(release_lock(second), 0);
    EXPECT_FALSE(exists(dir / "history.lck"));
}

TEST(Lock, AnythingInTheLocksPlaceRefusesIt)
{
    TempDir dir;
    // A directory called history.lck occupies the name just as a file would.
    make_dirs(dir / "dirlock/history.lck");
    EXPECT_FALSE(lock_held(acquire_lock((dir / "dirlock").c_str(), "history")));

    write_file(dir / "leftover/history.lck", "stale");
    chmod((dir / "leftover/history.lck").c_str(), 0444);
    EXPECT_FALSE(lock_held(acquire_lock((dir / "leftover").c_str(), "history")));
    // The old contents are still there: a refused acquire neither empties nor replaces what it
    // finds.
    EXPECT_EQ(read_file(dir / "leftover/history.lck"), "stale");
}

TEST(Lock, MissingOrEmptyDirectoryCannotBeLocked)
{
    TempDir dir;
    EXPECT_FALSE(lock_held(acquire_lock((dir / "missing").c_str(), "history")));
    EXPECT_FALSE(exists(dir / "missing"));
    Lock none = acquire_lock("", "history");
    EXPECT_FALSE(lock_held(none));
    EXPECT_FALSE(none.out_of_memory);
    EXPECT_EQ(release_lock(none), -1);
}

TEST(Lock, DirectoryStringIsUsedAsGiven)
{
    TempDir dir;
    make_dirs(dir / "news");
    std::string trailing = dir / "news/";
    Lock lock = acquire_lock(trailing.c_str(), "history");
    ASSERT_TRUE(lock_held(lock));
    EXPECT_TRUE(exists(dir / "news/history.lck"));
    EXPECT_EQ(std::string(lock.path), trailing + "/history.lck");
    EXPECT_EQ(release_lock(lock), 0);
}

#ifdef _WIN32
// Lock paths longer in UTF-8 than any room kept for paths (each of these
// characters is three bytes, and one unit of UTF-16): just past 4,100 bytes,
// and as long as the system makes them, towards its 32,767 units. With
// every allocation failing from the moment the lock is held, its release
// still deletes it: it needs the path joined before, and no memory.
TEST(Lock, PathLongerThanAnyFixedRoomIsReleasedWithAllocationFailingUnderTheLock)
{
    TempDir dir;
    std::string part;
    for (int i = 0; i < 200; ++i)
        part += "\xe4\xb8\x80";
    const std::string tail = "/history.lck";
    std::string news = dir.path();
    while (news.size() + tail.size() < 4100)
        news += "/" + part;
    make_long_dirs(news);
    std::string deepest = news;
    while (wide(deepest + "/" + part + tail).size() < 32000 &&
           CreateDirectoryW(long_form(deepest + "/" + part).c_str(), nullptr))
        deepest += "/" + part;
    RecordProperty("longest_lock_path_units", static_cast<int>(wide(deepest + tail).size()));
    RecordProperty("longest_lock_path_bytes", static_cast<int>((deepest + tail).size()));
    for (const std::string& at : {news, deepest}) {
        SCOPED_TRACE(std::to_string((at + tail).size()) + " bytes, " + std::to_string(wide(at + tail).size()) +
                     " units");
        Lock lock = acquire_lock(at.c_str(), "history");
        ASSERT_TRUE(lock_held(lock));
        EXPECT_EQ(std::string(lock.path), at + tail);
        EXPECT_NE(GetFileAttributesW(long_form(at + tail).c_str()), INVALID_FILE_ATTRIBUTES);
        malloc_refused = 0;
        refusing_malloc = true;
        int released = release_lock(lock);
        refusing_malloc = false;
        EXPECT_EQ(released, 0);
        EXPECT_EQ(malloc_refused, 0);
        EXPECT_FALSE(lock_held(lock));
        EXPECT_EQ(GetFileAttributesW(long_form(at + tail).c_str()), INVALID_FILE_ATTRIBUTES);
    }
}
#endif

}  // namespace
