#pragma once

#include "lock_file.h"

// Lock files: the lock `name` on a resource in `directory` is the empty file
// "<directory>/<name>.lck". Whoever creates it holds the lock, and keeps it
// open under the system's lock until it is released, so that a sweep can
// tell it from one left behind.

// The held lock if this call created the lock file, else HeldLock{} (it
// exists, cannot be made, or was swept before it was held).
HeldLock acquire_lock(const char* directory, const char* name);

// 0 if the lock file was deleted, -1 otherwise; the lock is let go either
// way. A lock file that is no longer lock's own is left alone.
int release_lock(const char* directory, const char* name, HeldLock lock);
