#include "dir_search.h"

#include <cerrno>
#include <cstddef>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#endif

namespace {

// Whether a read of a file in the directory fd comes back short only at the
// file's end, or where the system failed part way, at the end of a page of
// the cache: true of the file systems that read through the page cache and
// fill each read whole (the local ones and NFS). Not of FUSE, which may
// pass on any count it is given, of 9p and SMB without a cache, whose
// reads come in pieces of their own, nor of /proc and the like.
bool reads_short_only_at_end(int fd)
{
#ifdef __linux__
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case NFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
#else
    (void)fd;
    return false;
#endif
}

int keep_open(int fd, DirHandle* dir)
{
    if (fd < 0)
        return -1;
    dir->token = fd;
    dir->short_read_is_end = reads_short_only_at_end(fd);
    return 0;
}

bool same(const struct stat& st, const DirIdentity& id)
{
    return static_cast<std::uint64_t>(st.st_dev) == id.device && static_cast<std::uint64_t>(st.st_ino) == id.inode;
}

EntryKind kind_of_mode(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryKind::regular;
    if (S_ISDIR(mode))
        return EntryKind::directory;
    return EntryKind::other;
}

EntryKind kind_of(int dir_fd, unsigned char type, const char* name)
{
    switch (type) {
    case DT_REG:
        return EntryKind::regular;
    case DT_DIR:
        return EntryKind::directory;
    case DT_UNKNOWN: {
        struct stat st;
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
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

// A directory removed while it is listed refuses to go on, but it was
// empty by then: nothing of it is passed over.
bool removed_meanwhile()
{
    return errno == ENOENT;
}

// Proves that the directory can be listed before anyone relies on it: its
// first entries are read, and the next dir_list of it starts with them.
// 0, or -1 when reading them failed.
int read_first_entries(int fd);

// Sets aside the first entries read for fd, which is being copied: fd is
// wound back, so that the copy, which shares its offset, lists them too.
// 0, or -1 when fd's first entries are lost (winding back failed).
int set_aside_first_entries(int fd);

// Forgets the first entries read for fd, which is being closed, winding it
// back for any copy of it.
void forget_first_entries(int fd);

}  // namespace

int dir_open(const char* path, DirHandle* dir)
{
    if (path[0] == '\0')
        return -1;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A directory that is readable but not searchable opens all the same,
    // and then nothing in it can be reached: "." cannot even be looked up.
    struct stat st;
    if (fstatat(fd, ".", &st, 0) != 0 || read_first_entries(fd) != 0) {
        forget_first_entries(fd);
        close(fd);
        return -1;
    }
    return keep_open(fd, dir);
}

int dir_open_child(DirHandle parent, const char* name, DirHandle* dir)
{
    return keep_open(openat(parent.token, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), dir);
}

int dir_identity(DirHandle dir, DirIdentity* id)
{
    struct stat st;
    if (fstat(dir.token, &st) != 0)
        return -1;
    *id = DirIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return 0;
}

int dir_open_parent(DirHandle child, const DirIdentity& expected, DirHandle* dir)
{
    int fd = openat(child.token, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !same(st, expected)) {
        close(fd);
        return -1;
    }
    return keep_open(fd, dir);
}

int dir_duplicate(DirHandle dir, DirHandle* copy)
{
    if (set_aside_first_entries(dir.token) != 0)
        return -1;
    int fd = fcntl(dir.token, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        return -1;
    copy->token = fd;
    copy->short_read_is_end = dir.short_read_is_end;
    return 0;
}

void dir_close(DirHandle dir)
{
    if (dir.token < 0)
        return;
    forget_first_entries(dir.token);
    close(dir.token);
}

namespace {

long descriptor_limit()
{
    constexpr long most = 65536;  // beyond this, counting them costs more than it could give
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(most))
        return most;
    return static_cast<long>(limit.rlim_cur);
}

// The descriptors open now, from the kernel's list of them; -1 when there
// is none to read (or no descriptor left to read it with).
long descriptors_listed()
{
    DIR* list = opendir("/proc/self/fd");
    if (list == nullptr)
        return -1;
    long count = 0;
    errno = 0;
    while (struct dirent* entry = readdir(list))
        if (entry->d_name[0] != '.')
            ++count;
    bool whole = errno == 0;
    closedir(list);
    return whole ? count - 1 : -1;  // less the listing's own
}

long descriptors_probed(long limit)
{
    long count = 0;
    for (int fd = 0; fd < limit; ++fd)
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            ++count;
    return count;
}

}  // namespace

int descriptors_free()
{
    long limit = descriptor_limit();
    long open_now = descriptors_listed();
    if (open_now < 0)
        open_now = descriptors_probed(limit);
    long left = limit - open_now;
    return left < 0 ? 0 : static_cast<int>(left);
}

int dir_open_budget() { return dir_open_budget(descriptors_free()); }

int dir_open_budget(int free_now)
{
    constexpr long most = 64;
    long budget = (static_cast<long>(free_now) - dir_tool_reserve - dir_walk_spare) / 2;
    return static_cast<int>(budget < 0 ? 0 : budget > most ? most : budget);
}

#if defined(__linux__)

namespace {

// One listing at a time, so one buffer serves every directory.
alignas(struct dirent64) char listing[32 * 1024];

// The first entries of the directory that dir_open opened last, waiting in
// the buffer for that directory's dir_list.
struct FirstEntries {
    int fd = -1;  // -1: none waiting
    ssize_t size = 0;
};
FirstEntries waiting;

// A directory whose first entries were set aside but which could not be
// wound back: its listing would pass over them, so it fails instead.
int lost_first_entries = -1;

// The directory's next entries into the buffer: their size in bytes, 0 at
// the end, -1 when reading failed. Only a listing already under way takes
// a removed directory for an ended one.
ssize_t read_entries(int fd, bool under_way)
{
    for (;;) {
        ssize_t got = getdents64(fd, listing, sizeof listing);
        if (got >= 0)
            return got;
        if (errno != EINTR)
            return under_way && removed_meanwhile() ? 0 : -1;
    }
}

// The buffer is about to be used for another directory: one whose first
// entries wait in it is wound back, so that its listing starts afresh.
void set_aside_waiting()
{
    int fd = waiting.fd;
    waiting.fd = -1;
    if (fd >= 0 && lseek(fd, 0, SEEK_SET) != 0)
        lost_first_entries = fd;
}

int read_first_entries(int fd)
{
    set_aside_waiting();
    // A directory removed between its open and this first reading would
    // look empty, and the caller would take it for a spool that is.
    ssize_t got = read_entries(fd, false);
    if (got < 0)
        return -1;
    waiting = FirstEntries{fd, got};
    return 0;
}

int set_aside_first_entries(int fd)
{
    if (waiting.fd == fd)
        set_aside_waiting();
    return lost_first_entries == fd ? -1 : 0;
}

void forget_first_entries(int fd)
{
    (void)set_aside_first_entries(fd);
    if (lost_first_entries == fd)
        lost_first_entries = -1;
}

}  // namespace

int dir_list(DirHandle dir, DirEntryVisit visit, void* context)
{
    if (lost_first_entries == dir.token)
        return -1;
    ssize_t got;
    if (waiting.fd == dir.token) {
        got = waiting.size;
        waiting.fd = -1;
    } else {
        set_aside_waiting();
        got = read_entries(dir.token, true);
    }
    for (; got > 0; got = read_entries(dir.token, true)) {
        for (ssize_t at = 0; at < got;) {
            const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(listing + at);
            at += entry->d_reclen;
            if (!is_dot_or_dotdot(entry->d_name))
                visit(context, entry->d_name, kind_of(dir.token, entry->d_type, entry->d_name));
        }
    }
    return got == 0 ? 0 : -1;
}

#else

namespace {

// Here the first entries are read twice: dir_list makes a stream of its own.
int read_first_entries(int fd)
{
    int listing_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0)
        return -1;
    DIR* stream = fdopendir(listing_fd);
    if (stream == nullptr) {
        close(listing_fd);
        return -1;
    }
    // A directory removed before this first reading is no empty one.
    errno = 0;
    bool read = readdir(stream) != nullptr || errno == 0;
    closedir(stream);
    return read && lseek(fd, 0, SEEK_SET) == 0 ? 0 : -1;
}

int set_aside_first_entries(int) { return 0; }

void forget_first_entries(int) {}

}  // namespace

int dir_list(DirHandle dir, DirEntryVisit visit, void* context)
{
    // fdopendir takes over the descriptor it is given; the caller keeps its own.
    int listing_fd = fcntl(dir.token, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0)
        return -1;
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
            if (errno != 0 && !removed_meanwhile())
                result = -1;
            break;
        }
        if (!is_dot_or_dotdot(entry->d_name))
            visit(context, entry->d_name, kind_of(dir.token, entry->d_type, entry->d_name));
    }
    closedir(stream);
    return result;
}

#endif
