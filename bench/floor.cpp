// The least the spool tools must do, to measure them against:
//   floor read DIR     walk the tree and read every "*.txt" file whole
//   floor unlink DIR   walk the tree and unlink every "*.lck" file
// Both work relative to directory descriptors and write nothing.

#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

char block[128 * 1024];
bool unlinking = false;

bool has_extension(const char* name, const char* extension)
{
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr && strcasecmp(dot, extension) == 0;
}

void read_whole(int dir_fd, const char* name)
{
    int fd = openat(dir_fd, name, O_RDONLY);
    if (fd < 0)
        return;
    while (read(fd, block, sizeof block) > 0) {
    }
    close(fd);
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
        } else if (e->d_type == DT_REG) {
            if (unlinking && has_extension(e->d_name, ".lck"))
                unlinkat(dir_fd, e->d_name, 0);
            else if (!unlinking && has_extension(e->d_name, ".txt"))
                read_whole(dir_fd, e->d_name);
        }
    }
    closedir(dir);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "unlink") != 0))
        return 2;
    unlinking = std::strcmp(argv[1], "unlink") == 0;
    int top = open(argv[2], O_RDONLY | O_DIRECTORY);
    if (top < 0)
        return 1;
    walk(top);
    return 0;
}
