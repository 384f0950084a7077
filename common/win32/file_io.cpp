#include "file_io.h"

#include <climits>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "utf16.h"
#include "win32_dir.h"

// Files are C runtime descriptors in binary mode over Win32 handles: the DOS
// text rules are the project's own, not the runtime's text mode.

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int descriptor_of(HANDLE h, int flags)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0)
        CloseHandle(h);
    return fd;
}

}  // namespace

int input_open_in(DirHandle dir, const char* name, InputFile* file)
{
    std::wstring path;
    if (win32_join(dir, name, &path) != 0)
        return -1;
    // Opening the reparse point itself keeps a link from being followed; it
    // is then refused below, as is anything but a plain disk file.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        win32_kind(info.dwFileAttributes) != EntryKind::regular) {
        CloseHandle(h);
        return -1;
    }
    int fd = descriptor_of(h, _O_RDONLY);
    if (fd < 0)
        return -1;
    *file = InputFile{};
    file->fd = fd;
    file->end = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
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
    std::wstring wide;
    if (path[0] == '\0' || utf8_to_wide(path, &wide) != 0)
        return -1;
    // A read-only file is never written. Windows refuses to open one for
    // writing; wine run by root does not, so ask first.
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return -1;
    // CREATE_ALWAYS empties a file that exists.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    int fd = descriptor_of(h, _O_WRONLY);
    if (fd < 0)
        return -1;
    file->fd = fd;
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

int output_close(OutputFile file)
{
    return _close(file.fd) == 0 ? 0 : -1;
}

int file_create_exclusive(const char* path)
{
    std::wstring wide;
    if (utf8_to_wide(path, &wide) != 0)
        return -1;
    // CREATE_NEW fails when anything of that name exists: a file of any
    // attributes or a directory.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    if (!CloseHandle(h)) {
        DeleteFileW(wide.c_str());
        return -1;
    }
    return 0;
}

int file_remove(const char* path)
{
    std::wstring wide;
    if (utf8_to_wide(path, &wide) != 0)
        return -1;
    // Fails on a read-only file, as deletion does on MS-DOS.
    return DeleteFileW(wide.c_str()) ? 0 : -1;
}

int file_remove_in(DirHandle dir, const char* name)
{
    std::wstring path;
    if (win32_join(dir, name, &path) != 0)
        return -1;
    return DeleteFileW(path.c_str()) ? 0 : -1;
}
