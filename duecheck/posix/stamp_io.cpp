#include "stamp_io.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

// O_NONBLOCK: a stamp path that names a FIFO must not hang the calling script.

int stamp_input_open(const char* path, StampInput* input)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    input->fd = fd;
    return 0;
}

long stamp_input_read(StampInput input, char* buffer, std::size_t size)
{
    for (;;) {
        ssize_t n = read(input.fd, buffer, size);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno != EINTR)
            return -1;
    }
}

void stamp_input_close(StampInput input)
{
    if (input.fd >= 0)
        close(input.fd);
}

int stamp_file_write(const char* path, const char* data, std::size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    int result = 0;
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            result = -1;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    if (close(fd) != 0)
        result = -1;
    return result;
}
