#include "lock_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The lock is flock's, not fcntl's: it belongs to the open file rather than
// to the process, so that shell scripts can test it with flock(1), and a
// test that opens and closes the file elsewhere in the process cannot drop
// it.

namespace {

// Longer paths than this are not opened by the system either.
constexpr std::size_t path_room = 4096;

// A checker that tests the lock with flock holds it for a moment; a run
// that meets one while it starts waits this long at most.
constexpr int lock_tries = 50;
constexpr long lock_pause_ns = 10'000'000;

int descriptor_of(HeldLock lock) { return static_cast<int>(lock.token); }

// fd, or a copy of it above the standard streams (fd then closed), where a
// tool's messages would otherwise land in it; -1 with fd still open when no
// copy can be made.
int above_standard_streams(int fd)
{
    if (fd > 2)
        return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (high >= 0)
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

// Whether a failed flock says that the file system keeps no such locks.
bool without_kernel_locks(int error)
{
    return error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
}

// take, tried again for a short while when someone else holds the lock.
bool take_soon(int fd)
{
    for (int tried = 1;; ++tried) {
        if (take(fd))
            return true;
        if (errno != EWOULDBLOCK || tried == lock_tries)
            return false;
        struct timespec pause = {0, lock_pause_ns};
        nanosleep(&pause, nullptr);
    }
}

// Deletes `name` in dir while it names fd's file. Between the test and the
// deletion only a process that ignores the lock could swap the file.
int remove_if_same(int dir, const char* name, int fd)
{
    if (!names_file(dir, name, fd))
        return -1;
    return unlinkat(dir, name, 0) == 0 ? 0 : -1;
}

// The directory part of path in room ("." for a bare name); false when it
// does not fit.
bool directory_of(const char* path, char* room)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::memcpy(room, ".", 2);
        return true;
    }
    std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= path_room)
        return false;
    std::memcpy(room, path, length);
    room[length] = '\0';
    return true;
}

enum class Made {
    held,       // made and held: the descriptor is the lock
    refused,    // the name is taken, or the lock could not be held
    elsewise,   // this way is not open here: make it the other way
};

// The lock made as a file without a name, held, and only then given its
// name, so that nobody can meet the name of a lock not yet held. Linked
// through /proc, which needs no privilege, unlike AT_EMPTY_PATH.
Made create_unnamed(const char* path, int* lock_fd)
{
    char directory[path_room];
    if (!directory_of(path, directory))
        return Made::elsewise;
    int fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return Made::elsewise;
    int high = above_standard_streams(fd);
    if (high < 0) {
        close(fd);
        return Made::refused;
    }
    fd = high;
    // Where there are no such locks the file's existence is the lock.
    if (!take(fd) && !without_kernel_locks(errno)) {
        close(fd);
        return Made::refused;
    }
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) {
        int error = errno;
        close(fd);
        return error == EEXIST ? Made::refused : Made::elsewise;
    }
    *lock_fd = fd;
    return Made::held;
}

// The lock made by an exclusive create, then held. In between, a checker
// may hold it for a moment, or a sweep may take it and delete it.
int create_named(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int high = above_standard_streams(fd);
    if (high < 0 || (!take_soon(high) && !without_kernel_locks(errno))) {
        // Ours is deleted, but never while another holds its lock: that one
        // may be a sweep that has found the name to be this file and is
        // about to delete it by name, which would then delete the lock of
        // a run started since. The file is left to its holder; once let
        // go it is a lock left behind, which the next sweep deletes.
        int held = high < 0 ? fd : high;
        if (take(held) || errno != EWOULDBLOCK)
            remove_if_same(AT_FDCWD, path, held);
        close(held);
        return -1;
    }
    if (!names_file(AT_FDCWD, path, high)) {
        close(high);
        return -1;
    }
    return high;
}

}  // namespace

HeldLock lock_file_create(const char* path)
{
    int fd = -1;
    switch (create_unnamed(path, &fd)) {
    case Made::held:
        return HeldLock{fd};
    case Made::refused:
        return HeldLock{};
    case Made::elsewise:
        break;
    }
    fd = create_named(path);
    return fd < 0 ? HeldLock{} : HeldLock{fd};
}

namespace {

// remove_if_same for a held lock's path, telling a file that is gone, or no
// longer fd's, from one the system refused to delete.
int release_by_name(const char* path, int fd)
{
    struct stat held, named;
    if (fstat(fd, &held) != 0)
        return -1;
    if (fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? lock_gone : -1;
    if (!same_file(held, named))
        return lock_gone;
    if (unlinkat(AT_FDCWD, path, 0) == 0)
        return 0;
    return errno == ENOENT ? lock_gone : -1;
}

}  // namespace

int lock_file_release(HeldLock lock, const char* path)
{
    if (!lock_held(lock))
        return -1;
    int fd = descriptor_of(lock);
    // Deleted before the lock goes, so that a sweep never finds the file
    // free while it still bears the name.
    int removed = path != nullptr ? release_by_name(path, fd) : -1;
    close(fd);
    return removed;
}

namespace {

// An open of the regular file `name` in dir for the lock test: for writing
// where that is allowed, since some network file systems lock only such a
// descriptor. Never creates, truncates, follows a link or waits. -1 with
// errno when it cannot be opened.
int open_for_test(int dir, const char* name, bool* read_only)
{
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    *read_only = false;
    int fd = openat(dir, name, O_WRONLY | flags);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        *read_only = true;
        fd = openat(dir, name, O_RDONLY | flags);
    }
    return fd;
}

// What a failed open for the test says: no permission, as with the lock
// file of another user, leaves a lock that user may hold, and the sweep
// cannot tell; anything else (out of descriptors, gone, a link or a lease)
// may be a live lock too, but is not worth a word.
LockUse use_when_unopened(int error)
{
    return error == EACCES || error == EPERM ? LockUse::untestable : LockUse::unknown;
}

// What a failed lock test says of a file open for it. Only where the file
// system keeps no such locks is nobody holding one: every other failure
// (a descriptor that may not lock, as a read-only one on some network file
// systems) leaves a lock that someone else may hold.
LockUse use_when_unlocked(int error, bool read_only)
{
    if (error == EWOULDBLOCK)
        return LockUse::in_use;
    if (without_kernel_locks(error))
        return LockUse::lockless;
    return error == EBADF && read_only ? LockUse::untestable : LockUse::unknown;
}

bool regular_file(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

LockUse lock_file_take_in(DirHandle dir, const char* name, HeldLock* lock)
{
    *lock = HeldLock{};
    // A lock is a regular file. Anything else swapped in since the listing
    // is left alone, and a device is never opened: its open may act.
    struct stat named;
    if (fstatat(dir.token, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
        return LockUse::unknown;
    bool read_only = false;
    int fd = open_for_test(dir.token, name, &read_only);
    if (fd < 0)
        return use_when_unopened(errno);
    int high = above_standard_streams(fd);
    if (high < 0 || !regular_file(high)) {
        close(high < 0 ? fd : high);
        return LockUse::unknown;
    }
    if (!take(high)) {
        LockUse use = use_when_unlocked(errno, read_only);
        close(high);
        return use;
    }
    lock->token = high;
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
