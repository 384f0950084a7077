/*
 * Joins the lock's path on the heap, has the platform layer create and hold that file, and keeps
 * both in the Lock until release hands them back for deletion.
 */
#include "lock.h"

#include <cstdlib>
#include <cstring>

#include "lock_file.h"

namespace {

// "<directory>/<name>.lck" on the heap, or nullptr when memory ran out.
char* joined_lock_path(const char* directory, const char* name)
{
    std::size_t dir_len = std::strlen(directory);
    std::size_t name_len = std::strlen(name);
    // sizeof counts the slash, the suffix and the closing null, 6 bytes: "/a" and "history" need 2
    // + 7 + 6 = 15.
    char* path = static_cast<char*>(std::malloc(dir_len + name_len + sizeof "/.lck"));
    if (path == nullptr)
        return nullptr;
    std::memcpy(path, directory, dir_len);
    path[dir_len] = '/';
    std::memcpy(path + dir_len + 1, name, name_len);
    std::memcpy(path + dir_len + 1 + name_len, ".lck", sizeof ".lck");
    return path;
}

}  // namespace

Lock acquire_lock(const char* directory, const char* name)
{
    Lock lock;
    // An empty directory would put the lock in the root of the file system.
    if (directory[0] == '\0')
        return lock;
    lock.path = joined_lock_path(directory, name);
    if (lock.path == nullptr) {
        lock.out_of_memory = true;
        return lock;
    }
    lock.held = lock_file_create(lock.path);
    // Freed here because release_lock returns early on a lock not held and would leak the path.
    if (!lock_held(lock.held)) {
        std::free(lock.path);
        lock.path = nullptr;
    }
    return lock;
}

int release_lock(Lock& lock)
{
    if (!lock_held(lock))
        return -1;
    int removed = lock_file_release(lock.held, lock.path);
    std::free(lock.path);
    // Emptied even when deletion failed, so a second release returns -1 and frees nothing twice.
    lock.held = HeldLock{};
    lock.path = nullptr;
    return removed;
}
