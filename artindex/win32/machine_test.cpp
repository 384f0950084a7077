// The Win32 layer of the reading threads, where its answers steer them.

#include <gtest/gtest.h>

#include <atomic>

#include <windows.h>

#include "job_rate.h"
#include "machine.h"

namespace {

TEST(ArtindexMachineWin32, JobCpuCapGivesItsShareOfTheMachinesProcessors)
{
    constexpr unsigned long enable = 0x1;
    constexpr unsigned long weight = 0x2;
    constexpr unsigned long hard_cap = 0x4;
    constexpr unsigned long min_max = 0x10;
    struct Case {
        unsigned long flags;
        unsigned long rate;
        int processors;
        int allowed;
    };
    const Case cases[] = {
        {0, 2500, 8, 0},                   // no rate control
        {enable, 2500, 8, 0},              // a rate the job may pass while processors idle
        {enable | hard_cap, 2500, 8, 2},   // a quarter of eight
        {enable | hard_cap, 2600, 8, 2},   // 2.08, to the nearest
        {enable | hard_cap, 3200, 8, 3},   // 2.56
        {enable | hard_cap, 1, 8, 1},      // at least one
        {enable | hard_cap, 10000, 8, 0},  // the whole machine: no cap
        {enable | hard_cap, 0, 8, 0},
        {enable | hard_cap, 5000, 64, 32},
        {enable | weight, 5, 8, 0},                       // shares by weight cap nothing
        {enable | min_max, (5000ul << 16) | 1000, 8, 4},  // the MaxRate, not the MinRate
        {enable | min_max, (0ul << 16) | 1000, 8, 0},
        {enable | hard_cap, 5000, 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(job_rate_processors(c.flags, c.rate, c.processors), c.allowed)
            << std::hex << c.flags << " " << c.rate << std::dec << " of " << c.processors;
}

TEST(ArtindexMachineWin32, ProcessorsAreThoseOfTheAffinitySet)
{
    int all = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    int available = processors_available();
    EXPECT_GE(available, 1);
    EXPECT_LE(available, all < 1 ? 1 : all);
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    if (process == 0 || (process & (process - 1)) == 0)
        GTEST_SKIP() << "one processor only";
    // Kept to one processor, the process is told one, and not bound by a
    // quota: its threads may poll.
    DWORD_PTR lowest = process & ~(process - 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    EXPECT_EQ(processors_available(), 1);
    EXPECT_FALSE(cpu_quota_binds());
    SetProcessAffinityMask(GetCurrentProcess(), process);
}

std::atomic<int> ran{0};

void count_run(void* step)
{
    ran += *static_cast<int*>(step);
}

TEST(ArtindexMachineWin32, ThreadsRunAndAreJoined)
{
    int step = 3;
    ThreadHandle threads[4];
    for (ThreadHandle& thread : threads)
        ASSERT_EQ(thread_start(&thread, count_run, &step, 256 * 1024), 0);
    for (ThreadHandle thread : threads)
        thread_join(thread);
    EXPECT_EQ(ran.load(), 12);
    thread_nap(100);
}

}  // namespace
