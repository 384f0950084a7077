#include "lock_file.h"

#include <cwchar>

#include <windows.h>

#include "file_io.h"
#include "utf16.h"
#include "win32_dir.h"

// A lock file is held by keeping it open without delete sharing: while the
// handle is open nobody can delete the file or open it for deletion, and the
// system closes the handle when its holder ends, however it ends. The file
// itself is deleted through the handle, so only the holder's own file goes.

// The status of the last call into the system that failed, behind the
// error it was turned into; ntdll has it from Windows XP on.
extern "C" NTSTATUS NTAPI RtlGetLastNtStatus();

namespace {

constexpr DWORD share_read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;

HANDLE handle_of(HeldLock lock) { return reinterpret_cast<HANDLE>(lock.token); }

HeldLock lock_of(HANDLE h) { return HeldLock{reinterpret_cast<std::intptr_t>(h)}; }


// A handle on the directory that holds path, for a rename by a name in it
// where POSIX semantics are refused; nullptr when it cannot be opened, and
// the rename then names the file's own directory (which Windows takes,
// wine not). Should the directory have been renamed or replaced since the
// lock was made, the rename may reach another directory: the file renamed
// there is the holder's own, and is deleted all the same.
HANDLE directory_of(const char* path)
{
    WidePath full;
    if (long_path(path, &full) != 0)
        return nullptr;
    std::size_t length = directory_length(full.text);
    if (length == 0)
        return nullptr;
    full.text[length] = L'\0';
    HANDLE h = CreateFileW(full.text, FILE_TRAVERSE | SYNCHRONIZE, win32_share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

constexpr NTSTATUS status_delete_pending = static_cast<NTSTATUS>(0xC0000056);

// What a failed open for the lock test says: a holder's missing delete
// sharing is a lock in use; no permission (another user's lock) leaves one
// that may be live and cannot be tested; anything else but its absence
// (out of handles) may be a live lock too. A file whose deletion is pending
// (a lock let go or swept while another program still has it open, met
// again under the name it was renamed to on its way out) is gone: only its
// holder or a sweep that tested it marks it so.
LockUse use_when_unopened(DWORD error)
{
    if (error == ERROR_SHARING_VIOLATION)
        return LockUse::in_use;
    if (error == ERROR_FILE_NOT_FOUND ||
        (error == ERROR_ACCESS_DENIED && RtlGetLastNtStatus() == status_delete_pending))
        return LockUse::gone;
    return error == ERROR_ACCESS_DENIED ? LockUse::untestable : LockUse::unknown;
}

}  // namespace

HeldLock lock_file_create(const char* path)
{
    WidePath full;
    if (long_path(path, &full) != 0)
        return HeldLock{};
    // CREATE_NEW fails when anything of that name exists: a file of any
    // attributes or a directory. The handle is not inherited by children.
    HANDLE h = CreateFileW(full.text, GENERIC_WRITE | DELETE, share_read_write, nullptr, CREATE_NEW,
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
    // The holder's own file goes even when it was made read-only meanwhile:
    // a lock left behind would refuse every later run.
    HANDLE directory = directory_of(path);
    int removed = win32_delete_through(h, directory, win32_last_name(path), Win32ReadOnly::deleted);
    if (directory != nullptr)
        CloseHandle(directory);
    CloseHandle(h);
    return removed;
}

LockUse lock_file_take_in(DirHandle dir, const char* name, HeldLock* lock)
{
    *lock = HeldLock{};
    // Asking for deletion is what a holder's missing delete sharing refuses.
    // The entry is opened through its directory's handle, a link itself.
    HANDLE h;
    if (win32_open_in(dir, name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_NON_DIRECTORY_FILE, &h,
                      share_read_write) != 0)
        return use_when_unopened(GetLastError());
    // Only a regular file is a lock: anything else in its place is left.
    Win32Entry entry;
    if (win32_entry_of(h, &entry) != 0 || entry.kind != EntryKind::regular) {
        CloseHandle(h);
        return LockUse::unknown;
    }
    *lock = lock_of(h);
    return LockUse::free;
}

int lock_file_remove_in(DirHandle dir, const char* name, HeldLock lock)
{
    if (!lock_held(lock))
        return file_remove_in(dir, name);
    // A read-only file stays, as on MS-DOS; wine run by root would remove it.
    HANDLE h = handle_of(lock);
    Win32Entry entry;
    if (win32_entry_of(h, &entry) != 0 || (entry.attributes & FILE_ATTRIBUTE_READONLY)) {
        CloseHandle(h);
        return -1;
    }
    int removed = win32_delete_through(h, win32_handle(dir), name, Win32ReadOnly::kept);
    CloseHandle(h);
    return removed;
}
