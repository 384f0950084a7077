#include "machine.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "cpu_quota.h"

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
