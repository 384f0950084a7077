#include "stamp_io.h"

#include <climits>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "utf16.h"

// Paths in the long form, so that a stamp past 260 characters is found.
// Binary mode: the stamp's DOS text form is made and read by the tool itself.

int stamp_input_open(const char* path, StampInput* input)
{
    WidePath full;
    if (long_path(path, &full) != 0)
        return -1;
    int fd = _wopen(full.text, _O_RDONLY | _O_BINARY);
    if (fd < 0)
        return -1;
    input->fd = fd;
    return 0;
}

long stamp_input_read(StampInput input, char* buffer, std::size_t size)
{
    unsigned int chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned int>(size);
    int n = _read(input.fd, buffer, chunk);
    return n < 0 ? -1 : static_cast<long>(n);
}

void stamp_input_close(StampInput input)
{
    if (input.fd >= 0)
        _close(input.fd);
}

namespace {

// A stamp is a file on disk: no device, pipe or directory, and no link or
// other reparse point, which is opened as itself and refused here.
bool plain_file(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

int write_all(HANDLE h, const char* data, std::size_t size)
{
    while (size > 0) {
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0)
            return -1;
        data += written;
        size -= written;
    }
    return 0;
}

}  // namespace

// As on POSIX: the new stamp is written over the old one and only then cut
// to its length, so a write that fails at once leaves the old stamp whole,
// and a stamp made here and not written is removed again.
int stamp_file_write(const char* path, const char* data, std::size_t size)
{
    WidePath full;
    if (long_path(path, &full) != 0)
        return -1;
    // A read-only stamp is never written. Windows refuses to open one for
    // writing; wine run by root does not, so ask first.
    DWORD attributes = GetFileAttributesW(full.text);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return -1;
    HANDLE h = CreateFileW(full.text, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    int result = plain_file(h) && write_all(h, data, size) == 0 && SetEndOfFile(h) ? 0 : -1;
    if (!CloseHandle(h))
        result = -1;
    if (result != 0 && created)
        DeleteFileW(full.text);
    return result;
}
