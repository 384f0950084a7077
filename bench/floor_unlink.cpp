// The least a lock sweep must do: walk the tree and unlink every "*.lck"
// file relative to its directory's descriptor.

#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool has_lck_extension(const char* name)
{
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr && strcasecmp(dot, ".lck") == 0;
}

void walk(int dir_fd)
{
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr)
        return;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        if (e->d_type == DT_DIR) {
            int child = openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY);
            if (child >= 0)
                walk(child);
        } else if (e->d_type == DT_REG && has_lck_extension(e->d_name)) {
            unlinkat(dir_fd, e->d_name, 0);
        }
    }
    closedir(dir);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    int top = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (top < 0)
        return 1;
    walk(top);
    return 0;
}
