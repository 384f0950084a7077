#include "machine.h"

#include <new>

#include <process.h>
#include <windows.h>

#include "job_rate.h"

// Threads of the C runtime (_beginthreadex, so that its per-thread state is
// set up and freed with them), the processors of the process's affinity
// and of its job's CPU cap, and no read-ahead hint.

namespace {

struct Start {
    void (*run)(void*);
    void* context;
};

unsigned __stdcall run_thread(void* start)
{
    Start begun = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    begun.run(begun.context);
    return 0;
}

// The job object's flags, which an SDK names only for Windows 8 and later.
constexpr unsigned long rate_control_enable = 0x1;
constexpr unsigned long rate_control_weight_based = 0x2;
constexpr unsigned long rate_control_hard_cap = 0x4;
constexpr unsigned long rate_control_min_max_rate = 0x10;

struct CpuRateControl {
    DWORD flags;
    DWORD rate;
};

}  // namespace

int job_rate_processors(unsigned long flags, unsigned long rate, int processors)
{
    if (!(flags & rate_control_enable) || (flags & rate_control_weight_based))
        return 0;
    if (flags & rate_control_min_max_rate)
        rate = (rate >> 16) & 0xFFFF;  // the MaxRate, which holds as a hard cap does
    else if (!(flags & rate_control_hard_cap))
        return 0;
    if (rate == 0 || rate >= 10000)
        return 0;
    long long allowed = (static_cast<long long>(rate) * processors + 5000) / 10000;
    return allowed < 1 ? 1 : static_cast<int>(allowed);
}

int thread_start(ThreadHandle* thread, void (*run)(void* context), void* context, std::size_t stack_size)
{
    Start* start = new (std::nothrow) Start{run, context};
    if (start == nullptr)
        return -1;
    std::uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), run_thread, start,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == 0) {
        delete start;
        return -1;
    }
    thread->token = h;
    return 0;
}

void thread_join(ThreadHandle thread)
{
    HANDLE h = reinterpret_cast<HANDLE>(thread.token);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

void thread_nap(unsigned microseconds)
{
    // Sleep counts milliseconds, and the system's clock ticks are coarser
    // still (about 15.6 ms unless a program asks for finer): a nap is at
    // least one of them. Only the hint threads nap, and on Win32 they only
    // sample (see file_prefetch).
    Sleep((microseconds + 999) / 1000);
}

namespace {

int machine_processors()
{
    DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return all == 0 ? 1 : static_cast<int>(all);
}

// The processors of the affinity set. A process whose threads run in more
// than one processor group (Windows 11 spreads a process over all of them)
// has no single mask: it may use every processor.
int processors_allowed()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return machine_processors();
    int count = 0;
    for (; process != 0; process &= process - 1)
        ++count;
    return count;
}

// The processors the CPU cap of the process's job allows, 0 for none. The
// job asked is the innermost one the process is in; a smaller cap on a job
// that holds it is not seen.
int job_processors()
{
    CpuRateControl control{};
    if (!QueryInformationJobObject(nullptr, static_cast<JOBOBJECTINFOCLASS>(15 /* CpuRateControl */), &control,
                                   sizeof control, nullptr))
        return 0;
    return job_rate_processors(control.flags, control.rate, machine_processors());
}

}  // namespace

int processors_available()
{
    int processors = processors_allowed();
    int cap = job_processors();
    if (cap > 0 && cap < processors)
        processors = cap;
    return processors < 1 ? 1 : processors;
}

bool cpu_quota_binds()
{
    int cap = job_processors();
    return cap > 0 && cap < processors_allowed();
}

int file_prefetch(DirHandle, const char*)
{
    // Nothing here tells a file in the cache from one on the disk without
    // reading it, and the readers' own opens ask for sequential read-ahead:
    // every file counts as cached, so the hint threads only sample.
    return 1;
}

// Handles belong to the process alone: every thread keeps to its table.
ProcessFiles process_files_open() { return ProcessFiles{}; }
void process_files_close(ProcessFiles) {}
bool thread_files_own(ProcessFiles, OutputFile) { return false; }
void thread_files_close() {}
int thread_dir_copy(ProcessFiles, DirHandle, DirHandle*) { return -1; }
void thread_dir_close(DirHandle) {}
