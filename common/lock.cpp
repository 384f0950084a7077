#include "lock.h"

#include <cstdlib>
#include <cstring>

#include "lock_file.h"

namespace {

// Room for every path that the system can open, so that a run short of
// memory can still release its lock.
constexpr std::size_t path_room = 4096;

// "<directory>/<name>.lck" in room, or on the heap when it is longer;
// nullptr when memory ran out.
char* lock_path(const char* directory, const char* name, char* room)
{
    std::size_t dir_len = std::strlen(directory);
    std::size_t name_len = std::strlen(name);
    std::size_t size = dir_len + name_len + sizeof "/.lck";
    char* path = size <= path_room ? room : static_cast<char*>(std::malloc(size));
    if (path == nullptr)
        return nullptr;
    std::memcpy(path, directory, dir_len);
    path[dir_len] = '/';
    std::memcpy(path + dir_len + 1, name, name_len);
    std::memcpy(path + dir_len + 1 + name_len, ".lck", sizeof ".lck");
    return path;
}

// The lock path of directory and name in room, or on the heap; nullptr
// when it cannot be built.
char* built_lock_path(const char* directory, const char* name, char* room)
{
    // An empty directory would put the lock in the root of the file system.
    if (directory[0] == '\0')
        return nullptr;
    return lock_path(directory, name, room);
}

void free_lock_path(char* path, const char* room)
{
    if (path != room)
        std::free(path);
}

}  // namespace

HeldLock acquire_lock(const char* directory, const char* name)
{
    char room[path_room];
    char* path = built_lock_path(directory, name, room);
    if (path == nullptr)
        return HeldLock{};
    HeldLock lock = lock_file_create(path);
    free_lock_path(path, room);
    return lock;
}

int release_lock(const char* directory, const char* name, HeldLock lock)
{
    char room[path_room];
    char* path = built_lock_path(directory, name, room);
    // Without its path the lock is still let go, and the file stays as a
    // run cut short would leave it.
    int removed = lock_file_release(lock, path);
    free_lock_path(path, room);
    return removed;
}
