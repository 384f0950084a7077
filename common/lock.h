#pragma once

// Lock files: the lock `name` on a resource in `directory` is the empty file
// "<directory>/<name>.lck". Whoever creates it holds the lock.

// 0 if this call created the lock file, -1 if it exists or cannot be made.
int acquire_lock(const char* directory, const char* name);

// 0 if the lock file was deleted, -1 otherwise.
int release_lock(const char* directory, const char* name);
