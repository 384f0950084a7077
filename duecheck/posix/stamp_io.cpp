#include "stamp_io.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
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

// Whether a file of size bytes fits under the file-size limit. A write past
// the limit stops part way, and a stamp cut short can read as another valid
// time (the first digits of a new stamp before the rest of an old one), so a
// stamp that cannot fit is not begun.
bool fits_size_limit(std::size_t size)
{
    struct rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur;
}

// The stamp open for writing: a regular file only, never reached through a
// link (the directory's other writers could point one anywhere), never
// waiting, and anything else already there left unopened. Opened for
// reading too where allowed, so that the old stamp can be put back.
// *created tells whether this call made it.
int open_stamp(const char* path, bool* created)
{
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    *created = false;
    struct stat st;
    if (lstat(path, &st) == 0 ? !S_ISREG(st.st_mode) : errno != ENOENT)
        return -1;
    int fd = open(path, O_RDWR | flags);
    if (fd < 0 && errno == EACCES)
        fd = open(path, O_WRONLY | flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, O_RDWR | flags | O_CREAT | O_EXCL, 0666);
        *created = fd >= 0;
        // Made by another run in between: that one is opened as it is.
        if (fd < 0 && errno == EEXIST)
            fd = open(path, O_RDWR | flags);
    }
    if (fd < 0)
        return -1;
    int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        if (*created)
            unlink(path);
        return -1;
    }
    return fd;
}

// The start of the old stamp, as far as the new one will cover it. Room for
// far more than a stamp; a longer write is not taken back but emptied.
struct OldStamp {
    char bytes[256];
    std::size_t kept = 0;
    off_t size = 0;
    bool known = false;
};

void keep_old_stamp(int fd, std::size_t covered, OldStamp* old)
{
    struct stat st;
    if (covered > sizeof old->bytes || fstat(fd, &st) != 0)
        return;
    old->size = st.st_size;
    std::size_t wanted =
        static_cast<std::size_t>(st.st_size) < covered ? static_cast<std::size_t>(st.st_size) : covered;
    while (old->kept < wanted) {
        ssize_t n = pread(fd, old->bytes + old->kept, wanted - old->kept, static_cast<off_t>(old->kept));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        old->kept += static_cast<std::size_t>(n);
    }
    old->known = true;
}

// Removes path while it still names fd's file.
void remove_if_same(const char* path, int fd)
{
    struct stat held, named;
    if (fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        unlink(path);
}

// Puts back the old bytes that a failed write covered. Where that cannot be
// done, the stamp is emptied instead: an empty stamp makes the next run due,
// where a mixed one could silence the job for years. One that cannot even
// be emptied is removed, which makes the next run due as well.
void restore_old_stamp(const char* path, int fd, const OldStamp& old, std::size_t written)
{
    std::size_t back = written < old.kept ? written : old.kept;
    std::size_t done = 0;
    while (old.known && done < back) {
        ssize_t n = pwrite(fd, old.bytes + done, back - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (old.known && done == back && ftruncate(fd, old.size) == 0)
        return;
    if (ftruncate(fd, 0) != 0)
        remove_if_same(path, fd);
}

// The stamp on the disk: its bytes and its length.
int flush_stamp(int fd)
{
    int synced;
    do {
        synced = fdatasync(fd);
    } while (synced != 0 && errno == EINTR);
    return synced == 0 || errno == EINVAL ? 0 : -1;
}

// Writes all of data from the start of the file; *written counts what got
// there, also when a later part fails.
int write_all(int fd, const char* data, std::size_t size, std::size_t* written)
{
    *written = 0;
    while (*written < size) {
        ssize_t n = write(fd, data + *written, size - *written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        *written += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

// The new stamp is written over the old one from the start and only then
// cut to its length, so the old stamp is never emptied first: a write that
// fails at once (a full disk) leaves it whole. A stamp over the file-size
// limit is refused before anything is touched. A write that stops part way
// (a disk error) has the old bytes written back. The stamp is flushed to
// the disk before the run is told it is written, and a flush that fails is
// a failed write. A stamp made here and not written is removed again.
int stamp_file_write(const char* path, const char* data, std::size_t size)
{
    if (!fits_size_limit(size))
        return -1;
    bool created = false;
    int fd = open_stamp(path, &created);
    if (fd < 0)
        return -1;
    OldStamp old;
    if (!created)
        keep_old_stamp(fd, size, &old);
    std::size_t written = 0;
    bool whole = write_all(fd, data, size, &written) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    int result = whole && flush_stamp(fd) == 0 ? 0 : -1;
    if (result != 0 && !created && written > 0)
        restore_old_stamp(path, fd, old, written);
    if (close(fd) != 0)
        result = -1;
    if (result != 0 && created)
        unlink(path);
    return result;
}
