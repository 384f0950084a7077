#include "lock.h"

#include <cstdlib>
#include <cstring>

#include "file_io.h"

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

// op on the lock path of directory and name; -1 when it cannot be built.
int on_lock_path(const char* directory, const char* name, int (*op)(const char* path))
{
    // An empty directory would put the lock in the root of the file system.
    if (directory[0] == '\0')
        return -1;
    char room[path_room];
    char* path = lock_path(directory, name, room);
    if (path == nullptr)
        return -1;
    int result = op(path);
    if (path != room)
        std::free(path);
    return result;
}

}  // namespace

int acquire_lock(const char* directory, const char* name)
{
    return on_lock_path(directory, name, file_create_exclusive);
}

int release_lock(const char* directory, const char* name)
{
    return on_lock_path(directory, name, file_remove);
}
