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
    int fd = _wopen(full.text, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return -1;
    int result = 0;
    while (size > 0) {
        unsigned int chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned int>(size);
        int n = _write(fd, data, chunk);
        if (n <= 0) {
            result = -1;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    if (_close(fd) != 0)
        result = -1;
    return result;
}
