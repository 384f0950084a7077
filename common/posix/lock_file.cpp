#include "lock_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The lock is flock's, not fcntl's: it belongs to the open file rather than
// to the process, so that shell scripts can test it with flock(1), and a
// test that opens and closes the file elsewhere in the process cannot drop
// it.

namespace {

int descriptor_of(HeldLock lock) { return static_cast<int>(lock.token); }

// fd moved above the standard streams, where a tool's messages would
// otherwise land in it; -1 (fd closed) when that fails.
int above_standard_streams(int fd)
{
    if (fd > 2)
        return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return high;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in dir (or the path `name` with AT_FDCWD) is the open file fd.
bool names_file(int dir, const char* name, int fd)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named);
}

bool take(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Deletes `name` in dir while it names fd's file. Between the test and the
// deletion only a process that ignores the lock could swap the file.
int remove_if_same(int dir, const char* name, int fd)
{
    if (!names_file(dir, name, fd))
        return -1;
    return unlinkat(dir, name, 0) == 0 ? 0 : -1;
}

}  // namespace

HeldLock lock_file_create(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return HeldLock{};
    fd = above_standard_streams(fd);
    if (fd < 0) {
        unlink(path);
        return HeldLock{};
    }
    // A sweep may have come between the create and the lock: it deleted the
    // file (and someone may have made a new one), or holds the lock while it
    // deletes. Then the lock is not ours, and what the path names is left to
    // whoever has it now.
    if (!take(fd)) {
        if (errno != EWOULDBLOCK)
            remove_if_same(AT_FDCWD, path, fd);
        close(fd);
        return HeldLock{};
    }
    if (!names_file(AT_FDCWD, path, fd)) {
        close(fd);
        return HeldLock{};
    }
    return HeldLock{fd};
}

int lock_file_release(HeldLock lock, const char* path)
{
    if (!lock_held(lock))
        return -1;
    int fd = descriptor_of(lock);
    // Deleted before the lock goes, so that a sweep never finds the file
    // free while it still bears the name.
    int removed = path != nullptr ? remove_if_same(AT_FDCWD, path, fd) : -1;
    close(fd);
    return removed;
}

LockUse lock_file_take_in(DirHandle dir, const char* name, HeldLock* lock)
{
    *lock = HeldLock{};
    int fd = openat(dir.token, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return LockUse::untestable;
    fd = above_standard_streams(fd);
    if (fd < 0)
        return LockUse::untestable;
    if (!take(fd)) {
        bool held = errno == EWOULDBLOCK;
        close(fd);
        // Where the system keeps no such locks, nobody can hold one.
        return held ? LockUse::in_use : LockUse::untestable;
    }
    lock->token = fd;
    return LockUse::free;
}

int lock_file_remove_in(DirHandle dir, const char* name, HeldLock lock)
{
    if (!lock_held(lock))
        return unlinkat(dir.token, name, 0) == 0 ? 0 : -1;
    int fd = descriptor_of(lock);
    // A run that re-created the lock since it was opened holds a new file
    // under the same name: that one stays.
    int removed = remove_if_same(dir.token, name, fd);
    close(fd);
    return removed;
}
