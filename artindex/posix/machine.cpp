#include "machine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "cpu_quota.h"

// The C library names close_range's flags from 2.34; older ones leave them
// to the kernel's header.
#if !defined(CLOSE_RANGE_UNSHARE) && defined(__has_include)
#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif
#endif

namespace {

struct Start {
    void (*run)(void*);
    void* context;
};

void* run_thread(void* start)
{
    Start begun = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    begun.run(begun.context);
    return nullptr;
}

// The whole of a small file, NUL-terminated; false when it cannot be read
// or does not fit (a cut list of groups could name the wrong one).
bool read_small_file(void*, const char* path, char* buffer, std::size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t used = 0;
    ssize_t got = 1;
    while (used + 1 < size) {
        got = read(fd, buffer + used, size - 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    close(fd);
    buffer[used] = '\0';
    return got == 0;
}

int quota_processors()
{
    // A process in many hierarchies of the older kind has a line for each.
    char self[16 * 1024];
    if (!read_small_file(nullptr, "/proc/self/cgroup", self, sizeof self))
        return 0;
    // The unified hierarchy is mounted at /sys/fs/cgroup, or beside the
    // older controllers at /sys/fs/cgroup/unified.
    int found = cgroup_processors(self, "/sys/fs/cgroup", "/sys/fs/cgroup/cpu", read_small_file, nullptr);
    int unified = cgroup_processors(self, "/sys/fs/cgroup/unified", nullptr, read_small_file, nullptr);
    if (found == 0 || (unified != 0 && unified < found))
        found = unified;
    return found;
}

}  // namespace

int thread_start(ThreadHandle* thread, void (*run)(void* context), void* context, std::size_t stack_size)
{
    static_assert(sizeof(pthread_t) <= sizeof thread->token, "a thread's identity fits its handle");
    Start* start = new (std::nothrow) Start{run, context};
    if (start == nullptr)
        return -1;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return -1;
    }
    pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t id;
    int started = pthread_create(&id, &attributes, run_thread, start);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        delete start;
        return -1;
    }
    thread->token = 0;
    std::memcpy(&thread->token, &id, sizeof id);
    return 0;
}

void thread_join(ThreadHandle thread)
{
    pthread_t id;
    std::memcpy(&id, &thread.token, sizeof id);
    pthread_join(id, nullptr);
}

void thread_nap(unsigned microseconds)
{
    struct timespec pause = {0, static_cast<long>(microseconds % 1000000) * 1000};
    pause.tv_sec = microseconds / 1000000;
    nanosleep(&pause, nullptr);
}

namespace {

long processors_allowed()
{
    long processors = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        processors = CPU_COUNT(&set);
    if (processors <= 0)
        processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors;
}

}  // namespace

int processors_available()
{
    long processors = processors_allowed();
    int quota = quota_processors();
    if (quota > 0 && quota < processors)
        processors = quota;
    return processors < 1 ? 1 : static_cast<int>(processors);
}

bool cpu_quota_binds()
{
    int quota = quota_processors();
    return quota > 0 && quota < processors_allowed();
}

namespace {

// 1 when the first page of the open file is in memory, 0 when it is not
// (a read that would have to wait for the disk is refused at once), -1
// when the file system cannot tell (tmpfs, some network and overlay ones).
// Asked of each file: a spool may hold a group on such a file system and
// the rest on a disk, where the answer still counts; a refusal costs no
// more than the call.
int cache_holds(int fd)
{
    char probe;
    struct iovec piece = {&probe, 1};
    if (preadv2(fd, &piece, 1, 0, RWF_NOWAIT) >= 0)
        return 1;
    return errno == EOPNOTSUPP || errno == EINVAL ? -1 : 0;
}

}  // namespace

int file_prefetch(DirHandle dir, const char* name)
{
    int fd = openat(dir.token, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int held = cache_holds(fd);
    if (held != 1)
        posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    close(fd);
    // Where the cache cannot be asked the file counts as cached, so that
    // the hint threads slow down to sampling rather than open every file
    // twice.
    return held != 0 ? 1 : 0;
}

// A thread with a table of its own reaches the process's through the
// process's listing of its descriptors in /proc, opened before the thread
// takes its own table: each name there opens the file that descriptor has
// open, whatever table asks. close_range (Linux 5.9) gives the thread its
// own table and empties it in one call. Under the thread sanitizer (GCC's
// macro, clang's feature) the threads keep to the process's table: it
// takes a descriptor's number for the same file in every thread.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SPOOL_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SPOOL_UNDER_TSAN 1
#endif
#if defined(__linux__) && defined(SYS_close_range) && defined(CLOSE_RANGE_UNSHARE) && !defined(SPOOL_UNDER_TSAN)
#define SPOOL_THREAD_FILES 1
#endif

namespace {

// The directory that the process's descriptor fd has open, opened only to
// open files in (which asks no permission of its own).
int open_process_dir(int way, int fd)
{
    char name[16];
    std::snprintf(name, sizeof name, "%d", fd);
    return openat(way, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

ProcessFiles process_files_open()
{
    ProcessFiles files;
#ifdef SPOOL_THREAD_FILES
    int way = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (way < 0)
        return files;
    // Asked now, while a refusal (no /proc, a kernel without close_range, a
    // filter of system calls) can still leave every thread with the
    // process's table.
    int copy = open_process_dir(way, way);
    bool works = copy >= 0 && syscall(SYS_close_range, ~0u, ~0u, 0u) == 0;
    if (copy >= 0)
        close(copy);
    if (!works) {
        close(way);
        return files;
    }
    files.token = way;
#endif
    return files;
}

void process_files_close(ProcessFiles files)
{
    if (files.token >= 0)
        close(files.token);
}

#ifdef SPOOL_THREAD_FILES
namespace {

// Closes the descriptors from `first` to before `end`, none below 3.
void close_span(int first, int end)
{
    if (first < 3)
        first = 3;
    if (first < end)
        syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(end - 1), 0u);
}

}  // namespace
#endif

bool thread_files_own(ProcessFiles files, OutputFile keep)
{
#ifdef SPOOL_THREAD_FILES
    if (files.token < 0)
        return false;
    int low = keep.fd < files.token ? keep.fd : files.token;
    int high = keep.fd < files.token ? files.token : keep.fd;
    // The table becomes the thread's own with the descriptors up to the
    // highest it keeps, and none above (the process's may be many); then
    // it lets go of those below that it has no use for (the lock, the
    // walk's directories).
    if (syscall(SYS_close_range, static_cast<unsigned>(high + 1), ~0u, CLOSE_RANGE_UNSHARE) != 0)
        return false;
    close_span(3, low);
    close_span(low + 1, high);
    return true;
#else
    (void)files;
    (void)keep;
    return false;
#endif
}

void thread_files_close()
{
#ifdef SPOOL_THREAD_FILES
    syscall(SYS_close_range, 3u, ~0u, 0u);
#endif
}

int thread_dir_copy(ProcessFiles files, DirHandle dir, DirHandle* copy)
{
    int fd = open_process_dir(files.token, dir.token);
    if (fd < 0)
        return -1;
    copy->token = fd;
    copy->short_read_is_end = dir.short_read_is_end;
    return 0;
}

void thread_dir_close(DirHandle copy)
{
    if (copy.token >= 0)
        close(copy.token);
}
