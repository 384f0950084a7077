// Loaded into a tool with LD_PRELOAD, this library makes chosen file calls
// fail, or stops the process just before one, so that tests can reach every
// failure path of a whole run and change the tree at a known moment.
//
//   SPOOL_FAIL=TRIGGER[,TRIGGER...]  the calls to fail, with errno
//   SPOOL_FAIL_ERRNO=N               (EIO unless given)
//   SPOOL_STOP=TRIGGER[,...]         raise SIGSTOP just before these calls
//   SPOOL_SHORT=TRIGGER[,...]        these writes write only the first half
//                                    of their bytes (a disk that fills up
//                                    part way); fail the next one to make
//                                    the write stop there
//   SPOOL_REPORT=PATH                append "fail CALL OFFSET TARGET" and
//                                    "stop CALL OFFSET TARGET" as they
//                                    happen, and at exit "count CALL N" for
//                                    every kind of call
//   SPOOL_REPORT_CALLS=1             append "call CALL OFFSET TARGET" too,
//                                    for every call
//
// TRIGGER is CALL:N (the Nth call of that kind, counting from 1), CALL:N-
// (the Nth and every later one), CALL@PATH (every call on that file or
// directory) or CALL#N@PATH (the Nth call of that kind on that file or
// directory). CALL is one of open (open, openat and their variants), read,
// getdents, unlink (unlink, unlinkat), write, close, flock, fsync (fsync,
// fdatasync), rename (rename, renameat, renameat2; TARGET is the old
// name), truncate (ftruncate), open_path and close_path (an open with
// O_PATH, a descriptor that only names a place, and the close of one:
// reading threads take such copies of directories as they meet them, so
// how many there are depends on how the threads meet), and malloc
// (malloc, calloc, realloc; failed with ENOMEM whatever SPOOL_FAIL_ERRNO
// says, and not with a path). TARGET is the absolute
// path the call names, as the kernel resolves the descriptor it is relative
// to; a trailing "/." or "/.." is resolved. OFFSET is the file offset a
// read starts at, -1 for other calls.
//
// A tool may make its calls from several threads. Counting the calls of one
// kind across threads depends on how the threads meet, so that CALL:N may
// name a different call in each run; where one thread makes every call on a
// file, CALL#N@PATH names the same call every time.
//
// The calls themselves go straight to the kernel, so the library needs
// nothing from the C library's own wrappers and works with whatever else is
// preloaded before it.

// Each of open and open64 is defined here under its own name, so the header
// must not turn the one into the other.
#undef _FILE_OFFSET_BITS

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum Call {
    call_open,
    call_read,
    call_getdents,
    call_unlink,
    call_write,
    call_close,
    call_malloc,
    call_flock,
    call_fsync,
    call_rename,
    call_truncate,
    call_open_path,
    call_close_path,
    call_kinds
};

constexpr const char* call_names[call_kinds] = {"open",     "read",      "getdents",  "unlink", "write",
                                                "close",    "malloc",    "flock",     "fsync",  "rename",
                                                "truncate", "open_path", "close_path"};

constexpr int most_triggers = 8;
constexpr std::size_t path_size = 4096;

struct Trigger {
    Call call;
    unsigned long at;    // 0 when the trigger names a path
    bool onwards;
    unsigned long nth;   // with a path: 0 for every call on it, else the one to match
    unsigned long seen;  // with a path and nth: the calls on it so far
    char path[path_size];
};

struct TriggerList {
    int count;
    Trigger items[most_triggers];
};

struct Shim {
    bool ready;
    TriggerList fail;
    TriggerList stop;
    TriggerList shorten;
    int fail_errno;
    const char* report;
    bool report_calls;
    unsigned long counts[call_kinds];  // counted atomically: the calls may come from several threads
};

Shim shim;

bool parse_call(const char* text, std::size_t length, Call* call)
{
    for (int c = 0; c < call_kinds; ++c) {
        if (std::strlen(call_names[c]) == length && std::strncmp(text, call_names[c], length) == 0) {
            *call = static_cast<Call>(c);
            return true;
        }
    }
    return false;
}

void parse_triggers(const char* text, TriggerList* list)
{
    list->count = 0;
    while (text != nullptr && *text != '\0' && list->count < most_triggers) {
        const char* end = std::strchr(text, ',');
        std::size_t length = end == nullptr ? std::strlen(text) : static_cast<std::size_t>(end - text);
        std::size_t mark = std::strcspn(text, ":@#");
        Trigger& t = list->items[list->count];
        t.nth = 0;
        t.seen = 0;
        if (mark < length && parse_call(text, mark, &t.call)) {
            if (text[mark] == '#') {
                char* after = nullptr;
                t.nth = std::strtoul(text + mark + 1, &after, 10);
                mark = static_cast<std::size_t>(after - text);
                if (t.nth == 0 || mark >= length || text[mark] != '@')
                    mark = length;
            }
            std::size_t rest = mark < length ? length - mark - 1 : path_size;
            if (mark < length && text[mark] == '@' && rest < path_size) {
                std::memcpy(t.path, text + mark + 1, rest);
                t.path[rest] = '\0';
                t.at = 0;
                ++list->count;
            } else if (mark < length && text[mark] == ':') {
                char* after = nullptr;
                t.at = std::strtoul(text + mark + 1, &after, 10);
                t.onwards = after != nullptr && *after == '-';
                t.path[0] = '\0';
                if (t.at > 0)
                    ++list->count;
            }
        }
        text = end == nullptr ? nullptr : end + 1;
    }
}

void set_up()
{
    if (shim.ready)
        return;
    shim.ready = true;
    parse_triggers(std::getenv("SPOOL_FAIL"), &shim.fail);
    parse_triggers(std::getenv("SPOOL_STOP"), &shim.stop);
    parse_triggers(std::getenv("SPOOL_SHORT"), &shim.shorten);
    const char* code = std::getenv("SPOOL_FAIL_ERRNO");
    shim.fail_errno = code != nullptr ? std::atoi(code) : EIO;
    shim.report = std::getenv("SPOOL_REPORT");
    const char* calls = std::getenv("SPOOL_REPORT_CALLS");
    shim.report_calls = calls != nullptr && std::strcmp(calls, "1") == 0;
}

// Before any thread of the tool's can make a call.
__attribute__((constructor)) void set_up_at_load() { set_up(); }

bool needs_target(const TriggerList& list, Call call)
{
    for (int i = 0; i < list.count; ++i) {
        if (list.items[i].call == call && list.items[i].at == 0)
            return true;
    }
    return false;
}

void resolve_descriptor(int fd, char* out)
{
    char link[64];
    if (fd == AT_FDCWD)
        std::snprintf(link, sizeof link, "/proc/self/cwd");
    else
        // The calling thread's own: a reading thread may have a table of
        // descriptors of its own.
        std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
    ssize_t n = readlink(link, out, path_size - 1);
    out[n < 0 ? 0 : n] = '\0';
}

// The absolute path that (dirfd, name) names, or that fd names when name is
// null.
void resolve(int fd, const char* name, char* out)
{
    if (name != nullptr && name[0] == '/') {
        std::snprintf(out, path_size, "%s", name);
    } else {
        resolve_descriptor(fd, out);
        if (name != nullptr) {
            std::size_t used = std::strlen(out);
            std::snprintf(out + used, path_size - used, "/%s", name);
        }
    }
    std::size_t length = std::strlen(out);
    if (length >= 2 && std::strcmp(out + length - 2, "/.") == 0) {
        out[length - 2] = '\0';
    } else if (length >= 3 && std::strcmp(out + length - 3, "/..") == 0) {
        out[length - 3] = '\0';
        char* slash = std::strrchr(out, '/');
        if (slash != nullptr)
            *(slash == out ? slash + 1 : slash) = '\0';
    }
}

bool matches(TriggerList& list, Call call, unsigned long number, const char* target)
{
    bool matched = false;
    for (int i = 0; i < list.count; ++i) {
        Trigger& t = list.items[i];
        if (t.call != call)
            continue;
        if (t.at != 0)
            matched |= number == t.at || (t.onwards && number > t.at);
        else if (std::strcmp(t.path, target) == 0)
            matched |= t.nth == 0 || __atomic_add_fetch(&t.seen, 1, __ATOMIC_SEQ_CST) == t.nth;
    }
    return matched;
}

void report_line(const char* format, ...)
{
    if (shim.report == nullptr)
        return;
    char line[path_size + 64];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length <= 0)
        return;
    std::size_t size = static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length) : sizeof line - 1;
    int saved = errno;
    long fd = syscall(SYS_openat, AT_FDCWD, shim.report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        syscall(SYS_write, fd, line, size);
        syscall(SYS_close, fd);
    }
    errno = saved;
}

// Counts the call and decides its fate: true when it must fail (errno set),
// and in *cut whether it is to be cut short. May stop the process first.
bool intercept(Call call, int fd, const char* name, long at = -1, bool* cut = nullptr)
{
    set_up();
    unsigned long number = __atomic_add_fetch(&shim.counts[call], 1, __ATOMIC_SEQ_CST);
    char target[path_size] = "";
    if (call != call_malloc &&
        (needs_target(shim.fail, call) || needs_target(shim.stop, call) || needs_target(shim.shorten, call) ||
         shim.report != nullptr))
        resolve(fd, name, target);
    long offset = call == call_read && at < 0 ? syscall(SYS_lseek, fd, 0, SEEK_CUR) : at;
    if (shim.report_calls)
        report_line("call %s %ld %s\n", call_names[call], offset, target);
    if (matches(shim.stop, call, number, target)) {
        report_line("stop %s %ld %s\n", call_names[call], offset, target);
        raise(SIGSTOP);
    }
    if (cut != nullptr)
        *cut = matches(shim.shorten, call, number, target);
    if (!matches(shim.fail, call, number, target))
        return false;
    report_line("fail %s %ld %s\n", call_names[call], offset, target);
    errno = call == call_malloc ? ENOMEM : shim.fail_errno;
    return true;
}

__attribute__((destructor)) void report_counts()
{
    set_up();
    for (int c = 0; c < call_kinds; ++c)
        report_line("count %s %lu\n", call_names[c], __atomic_load_n(&shim.counts[c], __ATOMIC_SEQ_CST));
}

int open_mode(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

int do_openat(int dirfd, const char* path, int flags, int mode)
{
    if (intercept((flags & O_PATH) != 0 ? call_open_path : call_open, dirfd, path))
        return -1;
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

}  // namespace

extern "C" {

// The C library's own allocator, under the names it exports for this.
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* old, size_t size) noexcept;

void* malloc(size_t size) noexcept
{
    if (intercept(call_malloc, -1, nullptr))
        return nullptr;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept
{
    if (intercept(call_malloc, -1, nullptr))
        return nullptr;
    return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) noexcept
{
    if (intercept(call_malloc, -1, nullptr))
        return nullptr;
    return __libc_realloc(old, size);
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int mode = open_mode(flags, args);
    va_end(args);
    return do_openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int mode = open_mode(flags, args);
    va_end(args);
    return do_openat(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int mode = open_mode(flags, args);
    va_end(args);
    return do_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int mode = open_mode(flags, args);
    va_end(args);
    return do_openat(dirfd, path, flags, mode);
}

int __open_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }

ssize_t read(int fd, void* buffer, size_t size)
{
    if (intercept(call_read, fd, nullptr))
        return -1;
    return syscall(SYS_read, fd, buffer, size);
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset)
{
    if (intercept(call_read, fd, nullptr, static_cast<long>(offset)))
        return -1;
    return syscall(SYS_pread64, fd, buffer, size, offset);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset)
{
    return pread64(fd, buffer, size, offset);
}

ssize_t getdents64(int fd, void* buffer, size_t size)
{
    if (intercept(call_getdents, fd, nullptr))
        return -1;
    return syscall(SYS_getdents64, fd, buffer, size);
}

int unlink(const char* path)
{
    if (intercept(call_unlink, AT_FDCWD, path))
        return -1;
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int unlinkat(int dirfd, const char* path, int flags)
{
    if (intercept(call_unlink, dirfd, path))
        return -1;
    return static_cast<int>(syscall(SYS_unlinkat, dirfd, path, flags));
}

ssize_t write(int fd, const void* buffer, size_t size)
{
    bool cut = false;
    if (intercept(call_write, fd, nullptr, -1, &cut))
        return -1;
    return syscall(SYS_write, fd, buffer, cut && size > 1 ? size / 2 : size);
}

int close(int fd)
{
    // Linux frees the descriptor even when close reports an error.
    int status = static_cast<int>(syscall(SYS_fcntl, fd, F_GETFL));
    bool fails = intercept(status != -1 && (status & O_PATH) != 0 ? call_close_path : call_close, fd, nullptr);
    int saved = errno;
    int closed = static_cast<int>(syscall(SYS_close, fd));
    if (!fails)
        return closed;
    errno = saved;
    return -1;
}

int flock(int fd, int operation)
{
    if (intercept(call_flock, fd, nullptr))
        return -1;
    return static_cast<int>(syscall(SYS_flock, fd, operation));
}

int fsync(int fd)
{
    if (intercept(call_fsync, fd, nullptr))
        return -1;
    return static_cast<int>(syscall(SYS_fsync, fd));
}

int fdatasync(int fd)
{
    if (intercept(call_fsync, fd, nullptr))
        return -1;
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

int ftruncate64(int fd, off64_t length)
{
    if (intercept(call_truncate, fd, nullptr))
        return -1;
    return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

int ftruncate(int fd, off_t length)
{
    return ftruncate64(fd, length);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags)
{
    if (intercept(call_rename, olddirfd, oldpath))
        return -1;
    return static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath)
{
    return renameat2(olddirfd, oldpath, newdirfd, newpath, 0);
}

int rename(const char* oldpath, const char* newpath) noexcept
{
    return renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

}  // extern "C"
