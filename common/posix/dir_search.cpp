#include "dir_search.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DirIdentity identity_of(const struct stat& st)
{
    return DirIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

int finish_open(int fd, DirHandle* dir, DirIdentity* id)
{
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    dir->fd = fd;
    if (id != nullptr)
        *id = identity_of(st);
    return 0;
}

EntryKind kind_of_mode(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryKind::regular;
    if (S_ISDIR(mode))
        return EntryKind::directory;
    return EntryKind::other;
}

EntryKind kind_of(int dir_fd, const struct dirent* entry)
{
    switch (entry->d_type) {
    case DT_REG:
        return EntryKind::regular;
    case DT_DIR:
        return EntryKind::directory;
    case DT_UNKNOWN: {
        struct stat st;
        if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return EntryKind::other;
        return kind_of_mode(st.st_mode);
    }
    default:
        return EntryKind::other;
    }
}

bool is_dot_or_dotdot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

int dir_open(const char* path, DirHandle* dir, DirIdentity* id)
{
    // An empty path would otherwise be joined into "/..." and name the root.
    if (path[0] == '\0')
        return -1;
    return finish_open(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir, id);
}

int dir_open_child(DirHandle parent, const char* name, DirHandle* dir, DirIdentity* id)
{
    int fd = openat(parent.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return finish_open(fd, dir, id);
}

int dir_open_parent(DirHandle child, const DirIdentity& expected, DirHandle* dir)
{
    DirHandle parent;
    DirIdentity found;
    if (finish_open(openat(child.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC), &parent, &found) != 0)
        return -1;
    if (found.device != expected.device || found.inode != expected.inode) {
        dir_close(parent);
        return -1;
    }
    *dir = parent;
    return 0;
}

int dir_reopen(DirHandle dir, DirHandle* again, DirIdentity* id)
{
    return finish_open(openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), again, id);
}

void dir_close(DirHandle dir)
{
    if (dir.fd >= 0)
        close(dir.fd);
}

int dir_list(DirHandle dir, DirEntryVisit visit, void* context)
{
    // fdopendir takes over the descriptor it is given; the caller keeps its own.
    int listing_fd = fcntl(dir.fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0)
        return -1;
    if (lseek(listing_fd, 0, SEEK_SET) != 0) {
        close(listing_fd);
        return -1;
    }
    DIR* stream = fdopendir(listing_fd);
    if (stream == nullptr) {
        close(listing_fd);
        return -1;
    }
    int result = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(stream);
        if (entry == nullptr) {
            if (errno != 0)
                result = -1;
            break;
        }
        if (is_dot_or_dotdot(entry->d_name))
            continue;
        visit(context, entry->d_name, kind_of(dir.fd, entry));
    }
    closedir(stream);
    return result;
}
