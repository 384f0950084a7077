#include "file_io.h"

#include <climits>
#include <cwchar>
#include <iterator>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include "utf16.h"
#include "win32_dir.h"

// Files are C runtime descriptors in binary mode over Win32 handles: the DOS
// text rules are the project's own, not the runtime's text mode.

namespace {

int descriptor_of(HANDLE h, int flags)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0)
        CloseHandle(h);
    return fd;
}

// A reparse point that is a file to its users (held in the cloud,
// deduplicated) gives its contents only to an open that lets its filter act:
// the file is opened again through its handle, not by its name. *h is then
// the new handle.
int reopen_through_filter(HANDLE* h, DWORD access, DWORD share)
{
    HANDLE through;
    if (win32_reopen_through_filter(*h, access, share, FILE_FLAG_SEQUENTIAL_SCAN, &through) != 0)
        return -1;
    CloseHandle(*h);
    *h = through;
    return 0;
}

}  // namespace

int win32_reopen_for_writing(HANDLE* h)
{
    // The writer shares reading alone, so a second writer is refused even
    // to its own reopen: a handle that reads attributes only (which no
    // sharing rule stops) keeps the file while the writer is closed, and
    // is itself opened again, through the filter, as the new writer.
    HANDLE probe = ReOpenFile(*h, FILE_READ_ATTRIBUTES, win32_share_all, FILE_FLAG_OPEN_REPARSE_POINT);
    if (probe == INVALID_HANDLE_VALUE)
        return -1;
    CloseHandle(*h);
    *h = INVALID_HANDLE_VALUE;
    HANDLE writer;
    int result = win32_reopen_through_filter(probe, GENERIC_WRITE, FILE_SHARE_READ, 0, &writer);
    CloseHandle(probe);
    if (result == 0)
        *h = writer;
    return result;
}

int input_open_in(DirHandle dir, const char* name, InputFile* file)
{
    // Opening the reparse point itself keeps a link from being followed; it
    // is then refused below, as is anything but a plain disk file.
    constexpr ULONG options = FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY;
    HANDLE h;
    Win32Entry entry;
    if (win32_open_in(dir, name, GENERIC_READ | SYNCHRONIZE, options, &h) != 0)
        return -1;
    if (win32_entry_of(h, &entry) != 0 || entry.kind != EntryKind::regular ||
        ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         reopen_through_filter(&h, GENERIC_READ, win32_share_all) != 0)) {
        CloseHandle(h);
        return -1;
    }
    int fd = descriptor_of(h, _O_RDONLY);
    if (fd < 0)
        return -1;
    *file = InputFile{};
    file->fd = fd;
    file->end = (static_cast<unsigned long long>(entry.info.nFileSizeHigh) << 32) | entry.info.nFileSizeLow;
    file->regular = true;
    return 0;
}

long input_read(InputFile& file, char* buffer, std::size_t size)
{
    // Stopping at the size known at open saves the read that would find the end.
    if (file.offset >= file.end)
        return 0;
    unsigned int chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned int>(size);
    int n = _read(file.fd, buffer, chunk);
    if (n < 0)
        return -1;
    file.offset += static_cast<unsigned long long>(n);
    return static_cast<long>(n);
}

void input_close(InputFile file)
{
    if (file.fd >= 0)
        _close(file.fd);
}

int output_create(const char* path, OutputFile* file)
{
    WidePath full;
    if (long_path(path, &full) != 0)
        return -1;
    // A read-only file is never written. Windows refuses to open one for
    // writing; wine run by root does not, so ask first.
    DWORD attributes = GetFileAttributesW(full.text);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return -1;
    // Opened as itself, never through a link, and emptied only once it is
    // known to be a plain file: anything else of that name stays untouched.
    HANDLE h = CreateFileW(full.text, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    // A file whose data a filter keeps (in the cloud, say) is written
    // through an open that lets the filter act.
    Win32Entry entry;
    if (win32_entry_of(h, &entry) != 0 || entry.kind != EntryKind::regular ||
        ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && win32_reopen_for_writing(&h) != 0) || !SetEndOfFile(h)) {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        return -1;
    }
    int fd = descriptor_of(h, _O_WRONLY);
    if (fd < 0)
        return -1;
    file->fd = fd;
    file->created = created;
    return 0;
}

int output_write(OutputFile file, const char* data, std::size_t size)
{
    while (size > 0) {
        unsigned int chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned int>(size);
        int n = _write(file.fd, data, chunk);
        if (n <= 0)
            return -1;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int output_truncate(OutputFile file, unsigned long long size)
{
    long long end = static_cast<long long>(size);
    return _chsize_s(file.fd, end) == 0 && _lseeki64(file.fd, end, SEEK_SET) == end ? 0 : -1;
}

// A redirector or driver that keeps no cache of its own has no flush, and
// says so with ERROR_INVALID_FUNCTION: what it was given is as written as it
// will be, as for EINVAL on POSIX.
int output_flush(OutputFile file)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(file.fd));
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    return FlushFileBuffers(h) || GetLastError() == ERROR_INVALID_FUNCTION ? 0 : -1;
}

int output_close(OutputFile file)
{
    return _close(file.fd) == 0 ? 0 : -1;
}

// Nothing to do: FlushFileBuffers on a file writes its metadata with its
// data, and its name goes with them. On NTFS the flush commits the file
// system's log up to the file's last change, and the log holds the file's
// creation in its directory before that; on FAT the file's entry in its
// directory is where that metadata lives.
int directory_flush(const char*) { return 0; }

// file_create_exclusive and file_remove take a path: the tools never call
// them (they lock with lock_file_create and remove with file_remove_in);
// the tests make and remove their files with them. Neither looks a name up
// a second time.

int file_create_exclusive(const char* path)
{
    WidePath full;
    if (long_path(path, &full) != 0)
        return -1;
    // CREATE_NEW fails when anything of that name exists: a file of any
    // attributes or a directory. A new empty file has nothing to write
    // back, so its close has nothing to fail on; were it to fail, the file
    // is left as made and -1 tells so: a delete by its name then might
    // reach another file put in its place.
    HANDLE h = CreateFileW(full.text, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    return CloseHandle(h) ? 0 : -1;
}

int file_remove(const char* path)
{
    WidePath full;
    if (long_path(path, &full) != 0)
        return -1;
    // Opened itself (a link is removed, never what it leads to), and then
    // removed through the handle: what is removed is what was opened.
    // Fails on a read-only file, as deletion does on MS-DOS, and on a
    // directory.
    HANDLE h = CreateFileW(full.text, DELETE | FILE_READ_ATTRIBUTES, win32_share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    Win32Entry entry;
    bool removed = win32_entry_of(h, &entry) == 0 && !(entry.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                   !(entry.attributes & FILE_ATTRIBUTE_READONLY) &&
                   win32_delete_through(h, nullptr, win32_last_name(path), Win32ReadOnly::kept) == 0;
    CloseHandle(h);
    return removed ? 0 : -1;
}

BOOL win32_set_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, void* info, DWORD size)
{
    if (what != FileRenameInfo)
        return SetFileInformationByHandle(h, what, info, size);
    // SetFileInformationByHandle makes a rename's name a full path first
    // under wine, from the current directory; the system call takes it
    // relative to the directory's handle. FILE_RENAME_INFO has the layout
    // of the system's own FILE_RENAME_INFORMATION.
    IO_STATUS_BLOCK status;
    NTSTATUS result = NtSetInformationFile(h, &status, info, size, FileRenameInformation);
    if (result < 0) {
        SetLastError(RtlNtStatusToDosError(result));
        return FALSE;
    }
    return TRUE;
}

namespace {

// FileDispositionInfoEx and its flags, which an SDK names only when built
// for Windows 10 (1607 and later); the call asks the system itself.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct DispositionEx {
    DWORD flags;
};
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_posix_semantics = 0x2;
constexpr DWORD disposition_ignore_read_only = 0x10;

// What a system that does not know a way of deleting answers: error 87
// from Windows before 10 (1709) and from wine 8, "not supported" from FAT
// and some network file systems.
bool way_unknown(DWORD error)
{
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_INVALID_LEVEL;
}

// 0 with the file at h renamed to `to` in directory (nullptr: its own).
int rename_through(HANDLE h, HANDLE directory, const wchar_t* to, Win32SetInformation set)
{
    std::size_t length = std::wcslen(to);
    alignas(FILE_RENAME_INFO) unsigned char room[sizeof(FILE_RENAME_INFO) + 256 * sizeof(wchar_t)];
    if (length > 255)
        return -1;
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(room);
    *rename = FILE_RENAME_INFO{};
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = directory;
    rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename->FileName, to, length + 1);
    return set(h, FileRenameInfo, rename, sizeof room) ? 0 : -1;
}

// The name that the file at h takes on its way out: from its file ID,
// which no other file of the volume has meanwhile (where one does, on ReFS,
// the rename finds the name taken and is not made). It is a lock's name to
// the sweep (no leading dot, which the walk passes over; "*.lck", which no
// walk for articles takes), so that a file left under it, by a run killed
// between the rename and the delete or by a delete that failed after the
// name was taken again, is deleted by the next sweep as a left lock. While
// it is still held or its deletion pending, the sweep cannot open it and
// keeps it.
int leaving_name(HANDLE h, wchar_t* name, std::size_t room)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return -1;
    int made = _snwprintf(name, room, L"deleting-%08lx%08lx.lck", static_cast<unsigned long>(info.nFileIndexHigh),
                          static_cast<unsigned long>(info.nFileIndexLow));
    return made > 0 && static_cast<std::size_t>(made) < room ? 0 : -1;
}

int delete_on_close(HANDLE h, Win32SetInformation set)
{
    FILE_DISPOSITION_INFO dispose{TRUE};
    return set(h, FileDispositionInfo, &dispose, sizeof dispose) ? 0 : -1;
}

// Clears the read-only attribute through h (times of zero are left as they
// are); 0 when it is clear.
int clear_read_only(HANDLE h, Win32SetInformation set)
{
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return set(h, FileBasicInfo, &basic, sizeof basic) ? 0 : -1;
}

// The delete where POSIX semantics are refused: the name is freed by the
// rename, the file itself goes at its last close.
int delete_by_rename(HANDLE h, HANDLE directory, const char* name, Win32ReadOnly read_only, Win32SetInformation set)
{
    wchar_t leaving[32];
    wchar_t own[256];
    // A rename the system refuses (a name taken), or one that cannot be
    // asked for, leaves the name until the last close, as the plain delete
    // alone always did.
    bool renamed = utf8_to_wide_in(name, own, std::size(own)) == 0 && leaving_name(h, leaving, std::size(leaving)) == 0 &&
                   rename_through(h, directory, leaving, set) == 0;
    int deleted = delete_on_close(h, set);
    if (deleted != 0 && read_only == Win32ReadOnly::deleted && clear_read_only(h, set) == 0)
        deleted = delete_on_close(h, set);
    if (deleted != 0 && renamed)
        rename_through(h, directory, own, set);
    return deleted;
}

}  // namespace

int win32_delete_through(HANDLE h, HANDLE directory, const char* name, Win32ReadOnly read_only, Win32SetInformation set)
{
    // With POSIX semantics the name goes at once and the file when its
    // last handle closes; the system, not a cleared attribute, lets the
    // holder's own read-only file go.
    DispositionEx posix{disposition_delete | disposition_posix_semantics};
    if (read_only == Win32ReadOnly::deleted)
        posix.flags |= disposition_ignore_read_only;
    if (set(h, file_disposition_info_ex, &posix, sizeof posix))
        return 0;
    if (!way_unknown(GetLastError()))
        return -1;
    return delete_by_rename(h, directory, name, read_only, set);
}

int file_remove_in(DirHandle dir, const char* name)
{
    // The entry is opened itself (a link is not followed) and removed
    // through that handle only once it is known to be a plain file of the
    // directory: nothing swapped in after the listing is removed instead.
    HANDLE h;
    if (win32_open_in(dir, name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_NON_DIRECTORY_FILE, &h) != 0)
        return -1;
    Win32Entry entry;
    // A read-only file stays, as on MS-DOS; wine run by root would remove it.
    bool removed = win32_entry_of(h, &entry) == 0 && entry.kind == EntryKind::regular &&
                   !(entry.attributes & FILE_ATTRIBUTE_READONLY) &&
                   win32_delete_through(h, win32_handle(dir), name, Win32ReadOnly::kept) == 0;
    if (!CloseHandle(h))
        return -1;
    return removed ? 0 : -1;
}
