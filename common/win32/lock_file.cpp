#include "lock_file.h"

#include <string>

#include <windows.h>

#include "utf16.h"
#include "win32_dir.h"

// A lock file is held by keeping it open without delete sharing: while the
// handle is open nobody can delete the file or open it for deletion, and the
// system closes the handle when its holder ends, however it ends. The file
// itself is deleted through the handle, so only the holder's own file goes.

namespace {

constexpr DWORD share_read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;

HANDLE handle_of(HeldLock lock) { return reinterpret_cast<HANDLE>(lock.token); }

HeldLock lock_of(HANDLE h) { return HeldLock{reinterpret_cast<std::intptr_t>(h)}; }

// Marks the open file for deletion at its last close; 0 if it is marked.
int delete_through(HANDLE h)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) ? 0 : -1;
}

// Deletes the open file and closes it; 0 if it was deleted.
int delete_and_close(HANDLE h)
{
    int removed = delete_through(h);
    CloseHandle(h);
    return removed;
}

}  // namespace

HeldLock lock_file_create(const char* path)
{
    std::wstring wide;
    if (utf8_to_wide(path, &wide) != 0)
        return HeldLock{};
    // CREATE_NEW fails when anything of that name exists: a file of any
    // attributes or a directory. The handle is not inherited by children.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, share_read_write, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return HeldLock{};
    return lock_of(h);
}

int lock_file_release(HeldLock lock, const char* path)
{
    if (!lock_held(lock))
        return -1;
    HANDLE h = handle_of(lock);
    if (path == nullptr) {
        CloseHandle(h);
        return -1;
    }
    return delete_and_close(h);
}

LockUse lock_file_take_in(DirHandle dir, const char* name, HeldLock* lock)
{
    *lock = HeldLock{};
    std::wstring path;
    if (win32_join(dir, name, &path) != 0)
        return LockUse::untestable;
    // Asking for deletion is what a holder's missing delete sharing refuses.
    HANDLE h = CreateFileW(path.c_str(), DELETE, share_read_write, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? LockUse::in_use : LockUse::untestable;
    *lock = lock_of(h);
    return LockUse::free;
}

int lock_file_remove_in(DirHandle dir, const char* name, HeldLock lock)
{
    if (lock_held(lock))
        return delete_and_close(handle_of(lock));
    std::wstring path;
    if (win32_join(dir, name, &path) != 0)
        return -1;
    // Fails on a read-only file, as deletion does on MS-DOS.
    return DeleteFileW(path.c_str()) ? 0 : -1;
}
