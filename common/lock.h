#pragma once

#include <utility>

#include "lock_file.h"

// Lock files: the lock `name` on a resource in `directory` is the empty file
// "<directory>/<name>.lck". Whoever creates it holds the lock, and keeps it
// open under the system's lock until it is released, so that a sweep can
// tell it from one left behind.

// A lock as acquire_lock took it: the held file and its path, joined on the
// heap before the lock was taken, so that releasing it needs no memory at
// any length of path. A run short of memory still lets its lock go. Never
// copied: two copies released would free the path twice, and the second
// would delete a file of that name made since by another run. Moved, the
// one moved from holds nothing.
struct Lock {
    HeldLock held;
    char* path = nullptr;        // "<directory>/<name>.lck" while the lock is held, else nullptr
    bool out_of_memory = false;  // not taken for want of memory for its path

    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock(Lock&& other) noexcept { *this = std::move(other); }
    // What this held goes to other, to be released there.
    Lock& operator=(Lock&& other) noexcept
    {
        std::swap(held, other.held);
        std::swap(path, other.path);
        std::swap(out_of_memory, other.out_of_memory);
        return *this;
    }
};

inline bool lock_held(const Lock& lock) { return lock_held(lock.held); }

// The held lock if this call created the lock file, else a Lock that holds
// nothing (it exists, cannot be made, was swept before it was held, or the
// path could not be joined: then out_of_memory says so).
Lock acquire_lock(const char* directory, const char* name);

// 0 if the lock file was deleted, lock_gone when it was no longer lock's
// own and was left alone, -1 when it could not be deleted (or nothing was
// held); the lock is let go either way. Makes no call for memory until the
// lock is let go; its path is freed after, and lock then holds nothing.
int release_lock(Lock& lock);
