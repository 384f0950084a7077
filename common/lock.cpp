#include "lock.h"

#include <string>

#include "file_io.h"

namespace {

std::string lock_path(const char* directory, const char* name)
{
    std::string path(directory);
    path.push_back('/');
    path.append(name);
    path.append(".lck");
    return path;
}

}  // namespace

int acquire_lock(const char* directory, const char* name)
{
    // An empty directory would put the lock in the root of the file system.
    if (directory[0] == '\0')
        return -1;
    return file_create_exclusive(lock_path(directory, name).c_str());
}

int release_lock(const char* directory, const char* name)
{
    if (directory[0] == '\0')
        return -1;
    return file_remove(lock_path(directory, name).c_str());
}
