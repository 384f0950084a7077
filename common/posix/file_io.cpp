#include "file_io.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int input_open_in(DirHandle dir, const char* name, InputFile* file)
{
    int fd = openat(dir.token, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    *file = InputFile{};
    file->fd = fd;
    file->short_read_is_end = dir.short_read_is_end;
    return 0;
}

// Reading by position is what tells most kinds of file apart without a
// stat of every article (which costs as much as a tenth of a rebuild):
// pipes and sockets refuse it, and so do directories. Only a device, which
// takes root to put in a spool, gives data; one that fills a whole block is
// caught by a stat before any of it is used.
//
// On a file system that reads through the page cache (the directory's
// short_read_is_end), a regular file's read comes short only at its end,
// or where the system failed part way (a disk error, a fatal signal): then
// it stops at the end of a page in the cache, and the next read gives the
// error. So a short read that ends off a page boundary is the end, and the
// read that would give 0 is saved: one call in four for most articles, a
// tenth of a warm rebuild. One that ends on a boundary is read on. (A
// device that gives less than a block is read no further either. A file
// system mounted for direct access to persistent memory stops a read
// short where the memory is found bad, at any byte: its file would end
// there without an error. Nothing cheap tells such a mount.)
long input_read(InputFile& file, char* buffer, std::size_t size)
{
    if (file.offset >= file.end)
        return 0;
    ssize_t n;
    do {
        n = pread(file.fd, buffer, size, static_cast<off_t>(file.offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return (errno == ESPIPE || errno == EISDIR || errno == EINVAL) ? input_not_regular : -1;
    if (!file.regular && static_cast<std::size_t>(n) == size) {
        struct stat st;
        if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
            return input_not_regular;
        file.regular = true;
    }
    file.offset += static_cast<unsigned long long>(n);
    // Every page size divides by 4096.
    if (file.short_read_is_end && n > 0 && static_cast<std::size_t>(n) < size && file.offset % 4096 != 0)
        file.end = file.offset;
    return static_cast<long>(n);
}

void input_close(InputFile file)
{
    if (file.fd >= 0)
        close(file.fd);
}

int output_create(const char* path, OutputFile* file)
{
    if (path[0] == '\0')
        return -1;
    // Opened without waiting: a FIFO in the file's place whose reader reads
    // nothing would otherwise hold the run, and the lock it holds, for ever.
    // Never through a link: whoever can write the directory could point it
    // at any file of the user running the tool. Only a regular file is
    // emptied, and only once it is known to be one. Anything else already
    // there is refused unopened: opening a device can act on it (a tape
    // rewinds). What is swapped in after this look is caught after the open.
    struct stat st;
    bool absent = lstat(path, &st) != 0;
    if (absent ? errno != ENOENT : !S_ISREG(st.st_mode))
        return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    // Never in the place of a closed standard stream, where the tool's
    // messages would land in the file.
    if (fd <= 2) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (high < 0)
            return -1;
        fd = high;
    }
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    file->fd = fd;
    // Made by another between the look and the open, the name is as new:
    // its flush does no harm.
    file->created = absent;
    return 0;
}

int output_write(OutputFile file, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(file.fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return -1;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int output_truncate(OutputFile file, unsigned long long size)
{
    off_t end = static_cast<off_t>(size);
    return ftruncate(file.fd, end) == 0 && lseek(file.fd, end, SEEK_SET) == end ? 0 : -1;
}

// The data and the length, not the times: what a reader needs. EINVAL is
// a file system or special file with no flush (output_flush's contract).
int output_flush(OutputFile file)
{
    int synced;
    do {
        synced = fdatasync(file.fd);
    } while (synced != 0 && errno == EINTR);
    return synced == 0 || errno == EINVAL ? 0 : -1;
}

int output_close(OutputFile file)
{
    return close(file.fd) == 0 ? 0 : -1;
}

int directory_flush(const char* path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int synced;
    do {
        synced = fsync(fd);
    } while (synced != 0 && errno == EINTR);
    bool flushed = synced == 0 || errno == EINVAL;
    close(fd);
    return flushed ? 0 : -1;
}

int file_create_exclusive(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    if (close(fd) != 0) {
        unlink(path);
        return -1;
    }
    return 0;
}

int file_remove(const char* path)
{
    return unlink(path) == 0 ? 0 : -1;
}

int file_remove_in(DirHandle dir, const char* name)
{
    return unlinkat(dir.token, name, 0) == 0 ? 0 : -1;
}
