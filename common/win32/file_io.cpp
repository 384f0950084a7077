#include "file_io.h"

#include <climits>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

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

int file_create_exclusive(const char* path)
{
    WidePath full;
    if (long_path(path, &full) != 0)
        return -1;
    // CREATE_NEW fails when anything of that name exists: a file of any
    // attributes or a directory.
    HANDLE h = CreateFileW(full.text, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    if (!CloseHandle(h)) {
        DeleteFileW(full.text);
        return -1;
    }
    return 0;
}

int file_remove(const char* path)
{
    WidePath full;
    if (long_path(path, &full) != 0)
        return -1;
    // Fails on a read-only file, as deletion does on MS-DOS. A link is
    // removed itself, never what it leads to.
    return DeleteFileW(full.text) ? 0 : -1;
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
    FILE_DISPOSITION_INFO dispose{TRUE};
    // A read-only file stays, as on MS-DOS; wine run by root would remove it.
    bool removed = win32_entry_of(h, &entry) == 0 && entry.kind == EntryKind::regular &&
                   !(entry.attributes & FILE_ATTRIBUTE_READONLY) &&
                   SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
    // The file goes when its last handle is closed.
    if (!CloseHandle(h))
        return -1;
    return removed ? 0 : -1;
}
