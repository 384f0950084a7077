#include "stamp_io.h"

#include <climits>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "utf16.h"
#include "win32/reparse_tag.h"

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

// What the stamp opened at h is: a file on disk or not one (a device, pipe
// or directory, a link or another reparse point, opened as itself and never
// followed); and a file whose data a filter keeps (held in the cloud, say).
enum class StampKind { not_a_file, plain, filtered };

StampKind kind_of(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return StampKind::not_a_file;
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return StampKind::plain;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
        !reparse_tag_holds_data(tag.ReparseTag))
        return StampKind::not_a_file;
    return StampKind::filtered;
}

bool same_file(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION one;
    BY_HANDLE_FILE_INFORMATION two;
    return GetFileInformationByHandle(a, &one) && GetFileInformationByHandle(b, &two) &&
           one.dwVolumeSerialNumber == two.dwVolumeSerialNumber && one.nFileIndexHigh == two.nFileIndexHigh &&
           one.nFileIndexLow == two.nFileIndexLow;
}

// Replaces the writer at *h, which shares reading alone, by one on the same
// file that lets its filter act; -1 with *h closed when that fails. The file
// is opened again through a handle, never by its name, so nothing put at
// the name meanwhile is reached: a handle that reads attributes only (which
// no sharing rule stops) keeps the file while the first writer is closed,
// and is opened again as the new writer. The file ID tells if the file's own
// reparse point was made a link in between.
int reopen_through_filter(HANDLE* h)
{
    HANDLE probe = ReOpenFile(*h, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              FILE_FLAG_OPEN_REPARSE_POINT);
    CloseHandle(*h);
    *h = INVALID_HANDLE_VALUE;
    if (probe == INVALID_HANDLE_VALUE)
        return -1;
    HANDLE writer = ReOpenFile(probe, GENERIC_WRITE, FILE_SHARE_READ, 0);
    bool kept = writer != INVALID_HANDLE_VALUE && same_file(probe, writer);
    CloseHandle(probe);
    if (!kept) {
        if (writer != INVALID_HANDLE_VALUE)
            CloseHandle(writer);
        return -1;
    }
    *h = writer;
    return 0;
}

// Writes all of data from the file's start; *written counts what got there,
// also when a later part fails.
int write_all(HANDLE h, const char* data, std::size_t size, std::size_t* written)
{
    *written = 0;
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN))
        return -1;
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

// The start of the old stamp, as far as the new one will cover it. Room for
// far more than a stamp; a longer write is not taken back but emptied.
struct OldStamp {
    char bytes[256];
    DWORD kept = 0;
    LARGE_INTEGER size{};
    bool known = false;
};

// Reads what the handle lets it read: a writer opened without reading
// access (a filtered file's, one the stamp's rights allow no more) keeps
// nothing, and a failed write then empties the stamp.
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

// Opens the stamp at path for writing, as itself and never through a link:
// *created tells whether it was made here, and then the handle may also
// delete it.
HANDLE open_stamp(const wchar_t* path, bool* created)
{
    constexpr DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr);
    *created = h != INVALID_HANDLE_VALUE;
    if (*created || GetLastError() != ERROR_FILE_EXISTS)
        return h;
    // Opened for reading too where allowed, so that the old stamp can be put back.
    h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
        return h;
    return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace

// As on POSIX: the new stamp is written over the old one and only then cut
// to its length, so a write that fails at once leaves the old stamp whole;
// one that stops part way has the old bytes written back; and a stamp made
// here and not written is removed again, through its own
// handle, so that nothing else put at its name could be removed instead.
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
    bool created = false;
    HANDLE h = open_stamp(full.text, &created);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    StampKind kind = kind_of(h);
    bool usable = kind == StampKind::plain || (kind == StampKind::filtered && reopen_through_filter(&h) == 0);
    OldStamp old;
    if (usable && !created)
        keep_old_stamp(h, size, &old);
    std::size_t written = 0;
    // Flushed before the run is told it is written: a failed flush is a
    // failed write.
    int result = usable && write_all(h, data, size, &written) == 0 && SetEndOfFile(h) && FlushFileBuffers(h) ? 0 : -1;
    if (result != 0 && !created && written > 0)
        restore_old_stamp(h, old, written);
    if (result != 0 && created && h != INVALID_HANDLE_VALUE) {
        FILE_DISPOSITION_INFO dispose{TRUE};
        SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
    }
    if (h != INVALID_HANDLE_VALUE && !CloseHandle(h))
        result = -1;
    return result;
}
