// The rebuild on one processor, in process, over a platform layer of the
// test's own: the processors it reports, the threads it starts and a disk
// that makes a hint wait, as a cold one does, until the others are in
// flight too. A rebuild that asks for one article at a time, or starts a
// reading thread beside the walk, never has all its threads hinting at once.
// The disk may also hold some of the articles in memory: on a warm cache no
// hint thread should start at all, and those that run should end once they
// find the articles in memory, and start again once they are not.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <pthread.h>
#include <time.h>

#include "artindex.h"
#include "machine.h"
#include "process.h"

namespace {

// The fake disk: hints from number `warm_from` (counted from 0) to before
// `cold_from` find their article in memory; any other waits until every thread running has been inside one at once
// (that is, all of the hint threads, unless a reader runs beside them),
// for at most `held` hints of 2 seconds each (so that a rebuild that fails
// the test still ends).
struct FakeDisk {
    std::mutex lock;
    std::condition_variable changed;
    int starts = 0;  // threads started
    int ends = 0;    // and ended
    int in_flight = 0;
    int most_in_flight = 0;
    int held = 16;
    long hints = 0;
    long warm_from = 0;
    long cold_from = 0;
};

FakeDisk disk;

struct Start {
    void (*run)(void*);
    void* context;
};

void* run_thread(void* start)
{
    Start begun = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    begun.run(begun.context);
    std::lock_guard<std::mutex> hold(disk.lock);
    ++disk.ends;
    disk.changed.notify_all();
    return nullptr;
}

}  // namespace

int thread_start(ThreadHandle* thread, void (*run)(void* context), void* context, std::size_t)
{
    pthread_t id;
    Start* start = new Start{run, context};
    if (pthread_create(&id, nullptr, run_thread, start) != 0) {
        delete start;
        return -1;
    }
    thread->token = static_cast<std::uintptr_t>(id);
    std::lock_guard<std::mutex> hold(disk.lock);
    ++disk.starts;
    return 0;
}

void thread_join(ThreadHandle thread) { pthread_join(static_cast<pthread_t>(thread.token), nullptr); }

void thread_nap(unsigned microseconds)
{
    struct timespec pause = {0, static_cast<long>(microseconds % 1000000) * 1000};
    nanosleep(&pause, nullptr);
}

int processors_available() { return 1; }

bool cpu_quota_binds() { return false; }

// The fake disk's hints open nothing: the threads keep to the process's
// descriptors.
ProcessFiles process_files_open() { return ProcessFiles{}; }
void process_files_close(ProcessFiles) {}
bool thread_files_own(ProcessFiles, OutputFile) { return false; }
void thread_files_close() {}
int thread_dir_copy(ProcessFiles, DirHandle, DirHandle*) { return -1; }
void thread_dir_close(DirHandle) {}

int file_prefetch(DirHandle, const char*)
{
    std::unique_lock<std::mutex> hold(disk.lock);
    long number = disk.hints++;
    if (number >= disk.warm_from && number < disk.cold_from)
        return 1;
    ++disk.in_flight;
    if (disk.in_flight > disk.most_in_flight)
        disk.most_in_flight = disk.in_flight;
    disk.changed.notify_all();
    // The threads running, and the rebuild's own when none runs.
    auto all_at_once = [] { return disk.most_in_flight >= disk.starts - disk.ends; };
    if (disk.held > 0 && !all_at_once()) {
        --disk.held;
        disk.changed.wait_for(hold, std::chrono::seconds(2), all_at_once);
    }
    --disk.in_flight;
    return 0;
}

namespace {

// Rebuilds a spool of `articles` over the fake disk, whose hints from
// warm_from to before cold_from find their articles in memory, and checks
// the history.
void rebuild_over_the_fake_disk(int articles, long warm_from, long cold_from)
{
    {
        std::lock_guard<std::mutex> hold(disk.lock);
        disk.starts = disk.ends = disk.in_flight = disk.most_in_flight = 0;
        disk.held = 16;
        disk.hints = 0;
        disk.warm_from = warm_from;
        disk.cold_from = cold_from;
    }
    TempDir dir;
    std::string spool = dir / "spool";
    for (int i = 0; i < articles; ++i) {
        std::string id = "<" + std::to_string(i) + "@one>";
        write_file(spool + "/g" + std::to_string(i % 20) + "/" + std::to_string(i) + ".txt", "Message-ID: " + id + "\n");
    }
    std::string news = dir / "news";
    make_dirs(news);
    ASSERT_EQ(artindex_run(spool.c_str(), news.c_str()).result, ArtindexResult::done);
    std::string history = read_file(news + "/history");
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), articles);
}

// More articles than the window, so that the rebuild reads them while the
// walk goes on.
TEST(ArtindexOneProcessor, KeepsEveryHintThreadReadingAheadAndStartsNoReader)
{
    rebuild_over_the_fake_disk(6000, 0, 0);
    std::lock_guard<std::mutex> hold(disk.lock);
    EXPECT_GE(disk.starts, 2) << "hint threads started";
    EXPECT_EQ(disk.most_in_flight, disk.starts) << "hints in flight at once, of " << disk.starts << " threads";
    EXPECT_GE(disk.hints, 16) << "articles hinted ahead of their reading";
}

// Every article in memory: the rebuild only asks about a few of them, on
// its own thread.
TEST(ArtindexOneProcessor, StartsNoThreadOnAWarmCache)
{
    rebuild_over_the_fake_disk(6000, 0, 1000000);
    std::lock_guard<std::mutex> hold(disk.lock);
    EXPECT_EQ(disk.starts, 0);
    EXPECT_GT(disk.hints, 0);
    EXPECT_LT(disk.hints, 6000 / 16);
}

// Cold, then warm for a while (the hint threads end after a few dozen
// hints each), then cold again: they start again.
TEST(ArtindexOneProcessor, HintThreadsEndOnAWarmCacheAndStartAgainOnceItIsCold)
{
    rebuild_over_the_fake_disk(8000, 100, 240);
    std::lock_guard<std::mutex> hold(disk.lock);
    EXPECT_GE(disk.most_in_flight, 2) << "hints in flight at once";
    EXPECT_GT(disk.starts, disk.most_in_flight) << "hint threads started, of which at most this many ran at once";
    EXPECT_GT(disk.hints, disk.cold_from) << "hints once cold again";
}

}  // namespace
