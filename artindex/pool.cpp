#include "pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int most_workers = 8;
// Articles handed over and not yet written: enough to keep the workers busy
// while the oldest one, a large article, is still being read.
constexpr std::size_t window_size = 4096;
constexpr std::size_t path_space = 512 * 1024;  // the paths of the articles in the window
constexpr std::size_t path_limit = 16 * 1024;   // an article with a longer path is read in turn
constexpr std::size_t result_capacity = 192;    // history bytes a slot holds; more take the history
constexpr std::size_t worker_block_size = 128 * 1024;
// Room the scratch writer keeps for the next piece of a block: below it the
// worker waits for the history and writes into it directly.
constexpr std::size_t scan_room = 8 * 1024;
constexpr long most_directories = 128;
constexpr std::size_t stack_size = 256 * 1024;
// Polls before sleeping: articles come and go every few microseconds, a
// sleep and a wake-up cost about as much.
constexpr int worker_spins = 2000;
constexpr int caller_spins = 200;
// Sleeping workers are woken for a batch of articles, not for each one.
constexpr unsigned long wake_batch = 16;

enum SlotState : int {
    slot_queued,        // handed over, not done yet
    slot_done,          // the result is in the slot
    slot_wants_history, // the worker waits to write the history itself
    slot_has_history,   // the worker writes the history; the calling thread keeps off it
};

// One article (or message) in flight. The calling thread fills it and
// writes its result; the worker that claims it reads it and fills in the
// result; the state hands it over each way.
struct Slot {
    std::atomic<int> state{slot_done};
    bool message = false;        // no article: just the message about path
    bool new_directory = false;  // the first article of its directory, which owns dir
    ArticleOutcome outcome = ArticleOutcome::whole;
    DirHandle dir;               // a duplicate of the walk's, kept till the directory is written out
    const char* path = nullptr;  // in ArticlePool::paths
    std::size_t name_at = 0;     // where the article's name starts in path
    unsigned long path_end = 0;  // where the space taken for path ends, counted from the start
    std::size_t result_size = 0;
    char result[result_capacity];
};

struct Worker {
    ArticlePool* pool = nullptr;
    pthread_t thread{};
    DosTextWriter scratch;  // never flushed: it has no file
    char block[worker_block_size];
};

// malloc, not new: even the nothrow new ends the process when memory runs
// out.
template <class T, class... Args>
T* make(Args&... args)
{
    void* room = std::malloc(sizeof(T));
    return room != nullptr ? new (room) T(args...) : nullptr;
}

template <class T>
void unmake(T* made)
{
    if (made != nullptr) {
        made->~T();
        std::free(made);
    }
}

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

long descriptor_allowance()
{
    constexpr long reserve = 24;  // as the walk reserves it
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    long most = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536 ? 65536 : static_cast<long>(limit.rlim_cur);
    // Half of what the walk leaves, so that an article that the walk alone
    // could open never finds the descriptors taken by the pool.
    return (most - reserve - dir_open_budget()) / 2;
}

}  // namespace

struct ArticlePool {
    ArticlePool(DosTextWriter& writer, char* own_block, std::size_t own_block_size, long directories)
        : history(writer), block(own_block), block_size(own_block_size), most_dirs(directories)
    {
    }

    DosTextWriter& history;
    char* block;  // for the articles read in turn
    std::size_t block_size;
    long most_dirs;  // directory duplicates open at once
    Worker* workers[most_workers] = {};
    int started = 0;

    std::atomic<unsigned long> pushed{0};   // slots handed over
    std::atomic<unsigned long> claimed{0};  // slots taken by workers
    std::atomic<unsigned long> retired{0};  // slots written out
    std::atomic<bool> closing{false};
    std::atomic<int> idle_workers{0};
    std::atomic<bool> caller_waiting{false};  // the calling thread sleeps on its oldest slot
    std::mutex mutex;
    std::condition_variable work_ready;    // workers wait for articles or the end
    std::condition_variable slot_ready;    // the calling thread waits for its oldest slot
    std::condition_variable history_free;  // a worker waits for the history

    // The calling thread's alone.
    char directory[path_limit];  // the directory of the last article handed over, with its "/"
    std::size_t directory_size = 0;
    bool in_directory = false;
    DirHandle push_dir;    // that directory's duplicate
    DirHandle retire_dir;  // the duplicate of the last directory written out, if retire_dir_open
    bool retire_dir_open = false;
    long open_dirs = 0;
    unsigned long paths_begin = 0;  // the paths of slots not yet written out lie from here
    unsigned long paths_end = 0;    // to here, counted in bytes taken since the start

    Slot slots[window_size];
    char paths[path_space];
};

namespace {

bool slot_settled(int state) { return state == slot_done || state == slot_wants_history; }

// Wakes the calling thread if it sleeps on slot n, the oldest, just
// settled.
void wake_caller(ArticlePool& pool, unsigned long n)
{
    if (pool.caller_waiting.load() && pool.retired.load() == n) {
        std::lock_guard<std::mutex> hold(pool.mutex);
        pool.slot_ready.notify_one();
    }
}

// Lets a worker write straight into the history, once everything before
// its article is written.
struct WorkerSink {
    Worker& worker;
    Slot& slot;
    unsigned long number;
    bool direct = false;

    DosTextWriter& out() { return direct ? worker.pool->history : worker.scratch; }


    void take_history()
    {
        ArticlePool& pool = *worker.pool;
        slot.state.store(slot_wants_history);
        wake_caller(pool, number);
        for (int spins = 0; slot.state.load() != slot_has_history; ++spins) {
            if (spins < worker_spins) {
                relax();
                continue;
            }
            std::unique_lock<std::mutex> hold(pool.mutex);
            pool.history_free.wait(hold, [&] { return slot.state.load() == slot_has_history; });
        }
        DosTextWriter& scratch = worker.scratch;
        dos_writer_put_lines(pool.history, scratch.buffer, scratch.line_start);
        dos_writer_put(pool.history, scratch.buffer + scratch.line_start, scratch.used - scratch.line_start);
        scratch.used = 0;
        scratch.line_start = 0;
        direct = true;
    }

    bool feed(ArticleScan& scan, const char* data, std::size_t size)
    {
        DosTextWriter& scratch = worker.scratch;
        while (!direct) {
            std::size_t room = DosTextWriter::capacity - scratch.used;
            if (room < scan_room) {
                take_history();
                break;
            }
            // A piece gives at most twice its bytes (a value's line feed
            // becomes CR LF), and the end of the article two more: the
            // scratch writer never fills.
            std::size_t piece = (room - 2) / 2;
            if (size <= piece)
                return scan_block(scan, data, size, scratch);
            if (scan_block(scan, data, piece, scratch))
                return true;
            data += piece;
            size -= piece;
        }
        return scan_block(scan, data, size, worker.pool->history);
    }

    void finish(ArticleScan& scan) { scan_finish(scan, out()); }
    void abandon(ArticleScan& scan) { scan_abandon(scan, out()); }
};

void read_slot(Worker& worker, Slot& slot, unsigned long number)
{
    if (!slot.message) {
        WorkerSink sink{worker, slot, number};
        DosTextWriter& scratch = worker.scratch;
        scratch.used = 0;
        scratch.line_start = 0;
        slot.outcome = read_article(slot.dir, slot.path + slot.name_at, worker.block,
                                    worker_block_size, sink);
        if (!sink.direct && scratch.used > result_capacity)
            sink.take_history();
        slot.result_size = sink.direct ? 0 : scratch.used;
        std::memcpy(slot.result, scratch.buffer, slot.result_size);
    }
    slot.state.store(slot_done);
    wake_caller(*worker.pool, number);
}

// Claims the next slot; false once the pool closes with nothing left.
bool next_slot(ArticlePool& pool, unsigned long* number)
{
    for (int spins = 0;; ++spins) {
        unsigned long n = pool.claimed.load(std::memory_order_relaxed);
        if (n < pool.pushed.load(std::memory_order_acquire)) {
            if (pool.claimed.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
                *number = n;
                return true;
            }
            continue;
        }
        if (pool.closing.load())
            return false;
        if (spins < worker_spins) {
            relax();
            continue;
        }
        std::unique_lock<std::mutex> hold(pool.mutex);
        pool.idle_workers.fetch_add(1);
        pool.work_ready.wait(hold, [&] { return pool.claimed.load() < pool.pushed.load() || pool.closing.load(); });
        pool.idle_workers.fetch_sub(1);
        spins = 0;
    }
}

void* work(void* context)
{
    Worker& worker = *static_cast<Worker*>(context);
    ArticlePool& pool = *worker.pool;
    // Touched whole at once, so that the memory a run takes does not grow
    // with the sizes of the articles it happens to meet.
    std::memset(worker.block, 0, worker_block_size);
    std::memset(worker.scratch.buffer, 0, DosTextWriter::capacity);
    unsigned long n;
    while (next_slot(pool, &n))
        read_slot(worker, pool.slots[n % window_size], n);
    return nullptr;
}

void wake_workers(ArticlePool& pool)
{
    if (pool.idle_workers.load() > 0) {
        std::lock_guard<std::mutex> hold(pool.mutex);
        pool.work_ready.notify_all();
    }
}

void wait_for_slot(ArticlePool& pool, Slot& slot)
{
    // The slot may be one that no awake worker is left to claim.
    wake_workers(pool);
    for (int spins = 0; spins < caller_spins; ++spins) {
        if (slot_settled(slot.state.load()))
            return;
        relax();
    }
    std::unique_lock<std::mutex> hold(pool.mutex);
    pool.caller_waiting.store(true);
    pool.slot_ready.wait(hold, [&] { return slot_settled(slot.state.load()); });
    pool.caller_waiting.store(false);
}

// Writes out the oldest slot: its history lines, then its message. When it
// is not done yet, waits for it if `wait`, else returns false.
bool retire_oldest(ArticlePool& pool, bool wait)
{
    unsigned long n = pool.retired.load(std::memory_order_relaxed);
    Slot& slot = pool.slots[n % window_size];
    for (;;) {
        int state = slot.state.load();
        if (state == slot_done)
            break;
        if (state == slot_wants_history) {
            slot.state.store(slot_has_history);
            std::lock_guard<std::mutex> hold(pool.mutex);
            pool.history_free.notify_all();
            continue;
        }
        if (!wait)
            return false;
        wait_for_slot(pool, slot);
    }
    if (!slot.message) {
        if (slot.new_directory) {
            if (pool.retire_dir_open) {
                dir_close(pool.retire_dir);
                --pool.open_dirs;
            }
            pool.retire_dir = slot.dir;
            pool.retire_dir_open = true;
        }
        if (slot.result_size > 0)
            dos_writer_put_lines(pool.history, slot.result, slot.result_size);
    }
    report_article(slot.outcome, slot.path);
    pool.paths_begin = slot.path_end;
    pool.retired.store(n + 1);
    return true;
}

void drain(ArticlePool& pool)
{
    while (pool.retired.load(std::memory_order_relaxed) < pool.pushed.load(std::memory_order_relaxed))
        retire_oldest(pool, true);
}

// The slot for the next entry, with path copied in, once the window has
// room for both. The paths are taken and given back in order, each in one
// piece: one that would cross the end of the space starts again at its
// beginning.
Slot& next_free_slot(ArticlePool& pool, const char* path, std::size_t path_size)
{
    unsigned long n = pool.pushed.load(std::memory_order_relaxed);
    unsigned long at = pool.paths_end;
    if (at % path_space + path_size + 1 > path_space)
        at += path_space - at % path_space;
    unsigned long end = at + path_size + 1;
    while (n - pool.retired.load(std::memory_order_relaxed) >= window_size || end - pool.paths_begin > path_space)
        retire_oldest(pool, true);
    Slot& slot = pool.slots[n % window_size];
    char* copy = pool.paths + at % path_space;
    std::memcpy(copy, path, path_size + 1);
    slot.path = copy;
    slot.path_end = end;
    pool.paths_end = end;
    return slot;
}

void publish(ArticlePool& pool, Slot& slot)
{
    slot.state.store(slot_queued, std::memory_order_relaxed);
    unsigned long pushed = pool.pushed.load(std::memory_order_relaxed) + 1;
    pool.pushed.store(pushed);
    if (pushed - pool.claimed.load() >= wake_batch)
        wake_workers(pool);
    while (pool.retired.load(std::memory_order_relaxed) < pool.pushed.load(std::memory_order_relaxed) &&
           retire_oldest(pool, false)) {
    }
}

// An article the pool cannot take: read by the calling thread once all
// before it are written.
void read_in_turn(ArticlePool& pool, const WalkFile& article)
{
    drain(pool);
    HistorySink sink{pool.history};
    report_article(read_article(article.dir, article.name, pool.block, pool.block_size, sink), article.path);
}

}  // namespace

int pool_workers_wanted()
{
    long processors = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        processors = CPU_COUNT(&set);
    if (processors <= 0)
        processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (processors <= 1)
        return 0;
    // One more than the processors: the walking thread needs little of its
    // own, and measured on two processors the third reader gains a quarter.
    long workers = processors + 1 < most_workers ? processors + 1 : most_workers;
    // One article open for each worker and two directories at the least.
    long allowance = descriptor_allowance();
    if (workers > allowance - 2)
        workers = allowance - 2;
    return workers < 1 ? 0 : static_cast<int>(workers);
}

ArticlePool* pool_start(int workers, DosTextWriter& history, char* block, std::size_t block_size)
{
    long directories = descriptor_allowance() - workers;
    if (directories > most_directories)
        directories = most_directories;
    if (workers <= 0 || directories < 2)
        return nullptr;
    ArticlePool* pool = make<ArticlePool>(history, block, block_size, directories);
    if (pool == nullptr)
        return nullptr;
    std::memset(pool->paths, 0, path_space);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        unmake(pool);
        return nullptr;
    }
    pthread_attr_setstacksize(&attributes, stack_size);
    for (int i = 0; i < workers && i < most_workers; ++i) {
        Worker* worker = make<Worker>();
        if (worker == nullptr)
            break;
        worker->pool = pool;
        if (pthread_create(&worker->thread, &attributes, work, worker) != 0) {
            unmake(worker);
            break;
        }
        pool->workers[pool->started++] = worker;
    }
    pthread_attr_destroy(&attributes);
    if (pool->started == 0) {
        unmake(pool);
        return nullptr;
    }
    return pool;
}

void pool_add_article(ArticlePool& pool, const WalkFile& article)
{
    std::size_t path_size = std::strlen(article.path);
    if (path_size >= path_limit) {
        read_in_turn(pool, article);
        return;
    }
    std::size_t directory_size = path_size - std::strlen(article.name);
    bool new_directory = !pool.in_directory || directory_size != pool.directory_size ||
                         std::memcmp(pool.directory, article.path, directory_size) != 0;
    if (new_directory) {
        while (pool.open_dirs >= pool.most_dirs)
            retire_oldest(pool, true);
        // The walk closes its descriptor when it leaves the directory, which
        // may be before the workers are done with the articles in it.
        if (dir_duplicate(article.dir, &pool.push_dir) != 0) {
            pool.in_directory = false;
            read_in_turn(pool, article);
            return;
        }
        ++pool.open_dirs;
        std::memcpy(pool.directory, article.path, directory_size);
        pool.directory_size = directory_size;
        pool.in_directory = true;
    }
    Slot& slot = next_free_slot(pool, article.path, path_size);
    slot.message = false;
    slot.new_directory = new_directory;
    slot.outcome = ArticleOutcome::whole;
    slot.dir = pool.push_dir;
    slot.name_at = directory_size;
    slot.result_size = 0;
    publish(pool, slot);
}

void pool_add_message(ArticlePool& pool, ArticleOutcome outcome, const char* path)
{
    std::size_t path_size = std::strlen(path);
    if (path_size >= path_limit) {
        drain(pool);
        report_article(outcome, path);
        return;
    }
    Slot& slot = next_free_slot(pool, path, path_size);
    slot.message = true;
    slot.new_directory = false;
    slot.outcome = outcome;
    slot.result_size = 0;
    publish(pool, slot);
}

void pool_finish(ArticlePool* pool)
{
    if (pool == nullptr)
        return;
    drain(*pool);
    {
        std::lock_guard<std::mutex> hold(pool->mutex);
        pool->closing.store(true);
        pool->work_ready.notify_all();
    }
    for (int i = 0; i < pool->started; ++i) {
        pthread_join(pool->workers[i]->thread, nullptr);
        unmake(pool->workers[i]);
    }
    if (pool->retire_dir_open)
        dir_close(pool->retire_dir);
    unmake(pool);
}
