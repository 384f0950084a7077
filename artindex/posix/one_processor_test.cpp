// The rebuild on one processor, in process, over a platform layer of the
// test's own: the processors it reports, the threads it starts and a disk
// that makes every hint wait, as a cold one does, until the others are in
// flight too. A rebuild that asks for one article at a time, or starts a
// reading thread beside the walk, never has all its threads hinting at once.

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

// The fake disk: a hint waits until every thread started has been inside
// one at once, for at most `held` hints of 2 seconds each (so that a rebuild
// that fails the test still ends).
struct ColdDisk {
    std::mutex lock;
    std::condition_variable changed;
    int threads = 0;
    int in_flight = 0;
    int most_in_flight = 0;
    int held = 16;
    long hints = 0;
    int processors = 1;
};

ColdDisk disk;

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
    ++disk.threads;
    return 0;
}

void thread_join(ThreadHandle thread) { pthread_join(static_cast<pthread_t>(thread.token), nullptr); }

void thread_nap(unsigned microseconds)
{
    struct timespec pause = {0, static_cast<long>(microseconds % 1000000) * 1000};
    nanosleep(&pause, nullptr);
}

int processors_available() { return disk.processors; }

bool cpu_quota_binds() { return false; }

int file_prefetch(DirHandle, const char*)
{
    std::unique_lock<std::mutex> hold(disk.lock);
    ++disk.hints;
    ++disk.in_flight;
    if (disk.in_flight > disk.most_in_flight)
        disk.most_in_flight = disk.in_flight;
    disk.changed.notify_all();
    if (disk.held > 0 && disk.most_in_flight < disk.threads) {
        --disk.held;
        disk.changed.wait_for(hold, std::chrono::seconds(2), [] { return disk.most_in_flight >= disk.threads; });
    }
    --disk.in_flight;
    return 0;
}

namespace {

TEST(ArtindexOneProcessor, KeepsEveryHintThreadReadingAheadAndStartsNoReader)
{
    TempDir dir;
    std::string spool = dir / "spool";
    std::string expected;
    // More articles than the window: the rebuild reads them while the walk
    // goes on.
    const int articles = 6000;
    for (int i = 0; i < articles; ++i) {
        std::string id = "<" + std::to_string(i) + "@one>";
        write_file(spool + "/g" + std::to_string(i % 20) + "/" + std::to_string(i) + ".txt", "Message-ID: " + id + "\n");
    }
    std::string news = dir / "news";
    make_dirs(news);
    ASSERT_EQ(artindex_run(spool.c_str(), news.c_str()), ArtindexResult::done);
    std::string history = read_file(news + "/history");
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), articles);
    std::lock_guard<std::mutex> hold(disk.lock);
    EXPECT_GE(disk.threads, 2) << "hint threads started";
    EXPECT_EQ(disk.most_in_flight, disk.threads) << "hints in flight at once, of " << disk.threads << " threads";
    EXPECT_GE(disk.hints, 16) << "articles hinted ahead of their reading";
}

}  // namespace
