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

// Writes all of data from the file's start; *written counts what got there,
// also when a later part fails.
int write_all(HANDLE h, const char* data, std::size_t size, std::size_t* written)
{
    *written = 0;
    while (*written < size) {
        std::size_t left = size - *written;
        DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD done = 0;
        if (!WriteFile(h, data + *written, chunk, &done, nullptr) || done == 0)
            return -1;
        *written += done;
    }
    return 0;
}

// The start of the old stamp, as far as the new one will cover it.
struct OldStamp {
    char bytes[256];
    DWORD kept = 0;
    LARGE_INTEGER size{};
    bool known = false;
};

void keep_old_stamp(HANDLE h, std::size_t covered, OldStamp* old)
{
    if (covered > sizeof old->bytes || !GetFileSizeEx(h, &old->size))
        return;
    DWORD wanted = old->size.QuadPart < static_cast<LONGLONG>(covered) ? static_cast<DWORD>(old->size.QuadPart)
                                                                       : static_cast<DWORD>(covered);
    old->known = ReadFile(h, old->bytes, wanted, &old->kept, nullptr) && old->kept == wanted;
}

// Puts back the old bytes that a failed write covered, or, where that
// cannot be done, empties the stamp: an empty stamp makes the next run due,
// where a mixed one could silence the job for years.
void restore_old_stamp(HANDLE h, const OldStamp& old, std::size_t written)
{
    DWORD back = written < old.kept ? static_cast<DWORD>(written) : old.kept;
    LARGE_INTEGER start{};
    DWORD done = 0;
    bool restored = old.known && SetFilePointerEx(h, start, nullptr, FILE_BEGIN) &&
                    (back == 0 || (WriteFile(h, old.bytes, back, &done, nullptr) && done == back)) &&
                    SetFilePointerEx(h, old.size, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    if (!restored && SetFilePointerEx(h, start, nullptr, FILE_BEGIN))
        SetEndOfFile(h);
}

}  // namespace

// As on POSIX: the new stamp is written over the old one and only then cut
// to its length, so a write that fails at once leaves the old stamp whole;
// one that stops part way has the old bytes written back; and a stamp made
// here and not written is removed again.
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
    // Opened for reading too where allowed, so that the old stamp can be put back.
    constexpr DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h =
        CreateFileW(full.text, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileW(full.text, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    int result = -1;
    if (plain_file(h)) {
        OldStamp old;
        if (!created)
            keep_old_stamp(h, size, &old);
        LARGE_INTEGER start{};
        std::size_t written = 0;
        bool wrote = SetFilePointerEx(h, start, nullptr, FILE_BEGIN) && write_all(h, data, size, &written) == 0;
        result = wrote && SetEndOfFile(h) ? 0 : -1;
        if (result != 0 && !created && written > 0)
            restore_old_stamp(h, old, written);
    }
    if (!CloseHandle(h))
        result = -1;
    if (result != 0 && created)
        DeleteFileW(full.text);
    return result;
}
