#include "stamp_io.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

// The stamp open for writing: a regular file only, never reached through a
// link (the directory's other writers could point one anywhere), and never
// waiting. *created tells whether this call made it.
int open_stamp(const char* path, bool* created)
{
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    *created = false;
    int fd = open(path, flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, flags | O_CREAT | O_EXCL, 0666);
        *created = fd >= 0;
    }
    if (fd < 0)
        return -1;
    struct stat st;
    int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        if (*created)
            unlink(path);
        return -1;
    }
    return fd;
}

int write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

// The new stamp is written over the old one from the start and only then
// cut to its length, so the old stamp is never emptied first: a write that
// fails at once (a size limit, a full disk) leaves it whole. A stamp is far
// shorter than the smallest size limit or a disk block, so its write does
// not stop part way in practice; one that did is reported all the same. A
// stamp made here and not written is removed again.
int stamp_file_write(const char* path, const char* data, std::size_t size)
{
    bool created = false;
    int fd = open_stamp(path, &created);
    if (fd < 0)
        return -1;
    int result = write_all(fd, data, size) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : -1;
    if (close(fd) != 0)
        result = -1;
    if (result != 0 && created)
        unlink(path);
    return result;
}
