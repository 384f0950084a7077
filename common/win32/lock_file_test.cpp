#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

#include "dir_search.h"
#include "lock.h"
#include "lock_file.h"
#include "process.h"
#include "spool_walk.h"
#include "win32/attributes.h"
#include "win32_dir.h"

// Locks held as Windows holds them: open without delete sharing, so that
// neither a deletion nor a sweep's open for one gets through.

namespace {

// Tries the deletion for real, so a true result means the file is gone. Each byte is widened by
// itself, which keeps only ASCII paths intact.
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
    // The refusal closes the handle too, so the lock must not be used again.
    EXPECT_EQ(lock_file_remove_in(handle, "ro.lck", lock), -1);
    EXPECT_TRUE(exists(dir / "ro.lck"));
    dir_close(handle);
    // DeleteFileW refuses read-only files, so the attribute is cleared before the directory is
    // cleaned up.
    set_attributes(dir / "ro.lck", FILE_ATTRIBUTE_NORMAL);
}


// A reader of the file at path sharing everything, as virus scanners and
// indexers open files; closed with the object.
struct HeldReader {
    HANDLE h;
    explicit HeldReader(const std::string& path)
        : h(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, 0, nullptr))
    {
    }
    ~HeldReader()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

std::vector<std::string> names_in(const std::string& path)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(path + "/*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            names.emplace_back(name.begin(), name.end());
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

// The lock's name is free while a reader still holds the old file: the
// next run takes the lock and lets it go.
void expect_next_run_takes_the_lock(const TempDir& dir)
{
    EXPECT_FALSE(exists(dir / "history.lck"));
    Lock next = acquire_lock(dir.path().c_str(), "history");
    EXPECT_TRUE(lock_held(next));
    EXPECT_EQ(release_lock(next), 0);
}

// A swept lock's name is free at once, though another program holds the
// file open: the next run takes the lock while the reader is still there,
// and nothing is left once it lets go. (wine refuses POSIX semantics, so
// this takes the way of the rename.)
TEST(LockFileWin32, SweptLockHeldByAReaderFreesItsNameAtOnce)
{
    TempDir dir;
    write_file(dir / "history.lck", "");
    {
        HeldReader reader(dir / "history.lck");
        ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
        DirHandle handle;
        ASSERT_EQ(dir_open(dir.path().c_str(), &handle), 0);
        HeldLock lock;
        ASSERT_EQ(lock_file_take_in(handle, "history.lck", &lock), LockUse::free);
        EXPECT_EQ(lock_file_remove_in(handle, "history.lck", lock), 0);
        dir_close(handle);
        expect_next_run_takes_the_lock(dir);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// The holder's own lock, read by another program as it is let go: the
// next run takes the lock while the reader is still there.
TEST(LockFileWin32, ReleasedLockHeldByAReaderFreesItsNameAtOnce)
{
    TempDir dir;
    Lock lock = acquire_lock(dir.path().c_str(), "history");
    ASSERT_TRUE(lock_held(lock));
    {
        HeldReader reader(dir / "history.lck");
        ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(release_lock(lock), 0);
        expect_next_run_takes_the_lock(dir);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// A file whose deletion is pending, held open by another program after a
// release or a sweep, is on its way out: the next sweep passes over it (as
// it does a file gone since the listing) and names no lock it cannot test.
TEST(LockFileWin32, AFilePendingDeletionIsGoneToTheSweep)
{
    TempDir dir;
    write_file(dir / "x.lck", "");
    HeldReader reader(dir / "x.lck");
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    HANDLE h = CreateFileW(wide(dir / "x.lck").c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILE_DISPOSITION_INFO dispose{TRUE};
    ASSERT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose));
    CloseHandle(h);
    if (names_in(dir.path()).empty())
        GTEST_SKIP() << "this system frees the name at once";
    DirHandle handle;
    ASSERT_EQ(dir_open(dir.path().c_str(), &handle), 0);
    HeldLock lock;
    EXPECT_EQ(lock_file_take_in(handle, "missing.lck", &lock), LockUse::gone);
    LockUse use = lock_file_take_in(handle, "x.lck", &lock);
    if (use == LockUse::free) {
        // wine opens such a file as any other.
        lock_file_release(lock, nullptr);
        dir_close(handle);
        GTEST_SKIP() << "this system opens a file pending deletion";
    }
    EXPECT_EQ(use, LockUse::gone);
    EXPECT_FALSE(lock_held(lock));
    dir_close(handle);
}

// What each call of the delete asked for, answered as a system would.
struct Asked {
    FILE_INFO_BY_HANDLE_CLASS what;
    DWORD flags;       // of a disposition: its flags, or DeleteFile
    std::string name;  // of a rename
    bool operator==(const Asked&) const = default;
};

struct Answers {
    DWORD posix;                // 0: POSIX semantics taken; else the error the system gives
    DWORD rename;               // 0: the rename is made as asked; else its error
    int dispositions_refused;  // how many plain dispositions fail first
    bool name_taken_back;      // the file's own name is taken again meanwhile
};

struct FakeSystem {
    Answers answers;
    std::vector<Asked> asked;
};

FakeSystem* fake = nullptr;

BOOL fake_set(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, void* info, DWORD size)
{
    Asked asked{what, 0, ""};
    if (what == FileRenameInfo) {
        const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
        std::wstring name(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
        asked.name.assign(name.begin(), name.end());
    } else if (what == FileDispositionInfo) {
        asked.flags = static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile;
    } else if (what != FileBasicInfo) {
        asked.flags = *static_cast<const DWORD*>(info);
    }
    fake->asked.push_back(asked);
    DWORD error = 0;
    if (what == FileRenameInfo)
        error = fake->answers.name_taken_back && asked.name.rfind("deleting-", 0) != 0 ? ERROR_ALREADY_EXISTS
                                                                                       : fake->answers.rename;
    else if (what == FileDispositionInfo && fake->answers.dispositions_refused > 0 &&
             fake->answers.dispositions_refused--)
        error = ERROR_ACCESS_DENIED;
    else if (what != FileRenameInfo && what != FileDispositionInfo && what != FileBasicInfo)
        error = fake->answers.posix;
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    if (what != FileRenameInfo && what != FileDispositionInfo && what != FileBasicInfo) {
        // Taken: the file goes, as far as wine can show it.
        FILE_DISPOSITION_INFO dispose{TRUE};
        return win32_set_information(h, FileDispositionInfo, &dispose, sizeof dispose);
    }
    return win32_set_information(h, what, info, size);
}

// Makes x.lck in dir and deletes it through its handle as the lock code
// does, with system answering; *result is what the delete gave.
void delete_x_through(const TempDir& dir, FakeSystem* system, Win32ReadOnly read_only, int* result)
{
    write_file(dir / "x.lck", "");
    DirHandle handle;
    ASSERT_EQ(dir_open(dir.path().c_str(), &handle), 0);
    HANDLE h;
    ASSERT_EQ(win32_open_in(handle, "x.lck", DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                            FILE_NON_DIRECTORY_FILE, &h),
              0);
    fake = system;
    *result = win32_delete_through(h, win32_handle(handle), "x.lck", read_only, fake_set);
    fake = nullptr;
    CloseHandle(h);
    dir_close(handle);
}

TEST(DeleteThroughWin32, PosixSemanticsWhereTakenElseARenameToALeavingNameFirst)
{
    constexpr auto ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);  // FileDispositionInfoEx
    constexpr DWORD posix = 0x1 | 0x2;                                // delete, POSIX semantics
    constexpr DWORD ignore_read_only = 0x10;
    struct Case {
        const char* what;
        Answers answers;
        Win32ReadOnly read_only;
        int result;
        std::vector<Asked> asked;  // a rename to the leaving name shown as "deleting-"
        bool left;                 // the file is still there under its name
    };
    const Asked renamed{FileRenameInfo, 0, "deleting-"};
    const Asked disposed{FileDispositionInfo, 1, ""};
    const Case cases[] = {
        {"taken", {0, 0, 0, false}, Win32ReadOnly::kept, 0, {{ex, posix, ""}}, false},
        // The system lets the holder's read-only file go: no attribute is
        // rewritten.
        {"taken, read-only too", {0, 0, 0, false}, Win32ReadOnly::deleted, 0, {{ex, posix | ignore_read_only, ""}}, false},
        {"unknown to the system", {ERROR_INVALID_PARAMETER, 0, 0, false}, Win32ReadOnly::kept, 0,
         {{ex, posix, ""}, renamed, disposed}, false},
        {"unknown to the file system", {ERROR_NOT_SUPPORTED, 0, 0, false}, Win32ReadOnly::kept, 0,
         {{ex, posix, ""}, renamed, disposed}, false},
        // A refusal that is not for the way of deleting is the answer.
        {"refused", {ERROR_ACCESS_DENIED, 0, 0, false}, Win32ReadOnly::kept, -1, {{ex, posix, ""}}, true},
        // Without the rename the name stays until the last close, as before.
        {"rename refused", {ERROR_INVALID_PARAMETER, ERROR_ALREADY_EXISTS, 0, false}, Win32ReadOnly::kept, 0,
         {{ex, posix, ""}, renamed, disposed}, false},
        // A delete that fails after the rename gives the file its name back.
        {"delete refused", {ERROR_INVALID_PARAMETER, 0, 1, false}, Win32ReadOnly::kept, -1,
         {{ex, posix, ""}, renamed, disposed, {FileRenameInfo, 0, "x.lck"}}, true},
        // The holder's own read-only file, where the system cannot ignore
        // the attribute: cleared through the handle.
        {"own read-only, unknown", {ERROR_INVALID_PARAMETER, 0, 1, false}, Win32ReadOnly::deleted, 0,
         {{ex, posix | ignore_read_only, ""}, renamed, disposed, {FileBasicInfo, 0, ""}, disposed}, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FakeSystem system{c.answers, {}};
        int result = 0;
        ASSERT_NO_FATAL_FAILURE(delete_x_through(dir, &system, c.read_only, &result));
        EXPECT_EQ(result, c.result) << c.what;
        for (Asked& asked : system.asked)
            if (asked.name.rfind("deleting-", 0) == 0 && asked.name.size() == 29)
                asked.name = "deleting-";
        EXPECT_EQ(system.asked, c.asked) << c.what;
        EXPECT_EQ(exists(dir / "x.lck"), c.left) << c.what;
        EXPECT_EQ(names_in(dir.path()).size(), c.left ? 1u : 0u) << c.what;
    }
}

// A file left under its leaving name (the delete failed after the rename
// and its own name was taken again meanwhile, as a run killed between the
// two calls leaves it too) is a left lock to the next sweep, and never an
// article to a walk for them.
TEST(DeleteThroughWin32, AFileLeftOnItsWayOutIsSweptAsALeftLock)
{
    TempDir dir;
    FakeSystem system{{ERROR_INVALID_PARAMETER, 0, 1, true}, {}};
    int result = 0;
    ASSERT_NO_FATAL_FAILURE(delete_x_through(dir, &system, Win32ReadOnly::kept, &result));
    EXPECT_EQ(result, -1);
    std::vector<std::string> left = names_in(dir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("deleting-", 0), 0u) << left[0];

    std::vector<std::string> articles;
    spool_walk(dir.path().c_str(), "*.txt", [&](const WalkFile& found) { articles.push_back(found.name); });
    EXPECT_EQ(articles, std::vector<std::string>{});
    std::vector<std::string> swept;
    spool_walk(dir.path().c_str(), "*.lck", [&](const WalkFile& found) {
        swept.push_back(found.name);
        HeldLock lock;
        ASSERT_EQ(lock_file_take_in(found.dir, found.name, &lock), LockUse::free);
        EXPECT_EQ(lock_file_remove_in(found.dir, found.name, lock), 0);
    });
    EXPECT_EQ(swept, left);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

}  // namespace
