#pragma once

#include <cstdint>

#include "dir_search.h"

// Lock files as the platform holds them. A lock file is held by the process
// that created it for as long as it keeps the file open under the system's
// own lock, so that a sweeper can tell a live lock from one left by a run
// that was cut short: the system lets go of the one when its holder ends,
// for whatever reason, and never held the other.

// A lock file held open, or none: a HeldLock{} holds nothing. Only the
// platform layer reads what is inside.
struct HeldLock {
    std::intptr_t token = -1;  // the layer's own: a descriptor on POSIX, a handle on Win32
};

inline bool lock_held(HeldLock lock) { return lock.token != -1; }

// The new file at path, created by this call and held, readable and
// writable by its owner only; HeldLock{} when anything of that name exists,
// the file cannot be made or held, or it was taken away before it was held.
// Where the file system keeps no such locks, the file's existence alone is
// the lock. Never leaves behind a file that it made and does not hold, and
// never takes descriptor 0, 1 or 2.
HeldLock lock_file_create(const char* path);

// What lock_file_release gives when path no longer names lock's own file
// (a sweep deleted it, and another run may have made it again since).
inline constexpr int lock_gone = 1;

// Deletes path while it still names lock's own file, then lets lock go.
// 0 if the file was deleted, lock_gone if it was no longer lock's own and
// was left alone, -1 otherwise. A null path only lets lock go (-1). Makes
// no call for memory.
int lock_file_release(HeldLock lock, const char* path);

enum class LockUse {
    free,        // not held by anyone: *lock now holds it
    in_use,      // held by a running process
    lockless,    // no such locks where it lies: its name alone is the lock, taken as no one's
    untestable,  // may not be opened (another user's lock) or tested: may be live, left alone
    unknown,     // not tested this time (gone, not a regular file, out of descriptors, ...): left alone
};

// Whether the lock file `name` in dir is held, taking it when it is not.
// Never follows a link, never opens anything but a regular file and never
// waits.
LockUse lock_file_take_in(DirHandle dir, const char* name, HeldLock* lock);

// Deletes `name` in dir, then lets lock go: the file that lock holds only
// while name still names it, or by name alone when lock holds nothing.
// 0 if the entry was deleted, -1 otherwise.
int lock_file_remove_in(DirHandle dir, const char* name, HeldLock lock);
