#include "pool.h"

#include <cstring>

#include "heap.h"
#include "machine.h"
#include "ordered_queue.h"
#include "progress.h"

namespace {

// Readers about as many as processors (up to most_wanted): warm, the
// kernel's work on each file spreads over them; cold, they and the hint
// threads keep the disk busy. A caller may ask for up to most_workers.
constexpr int most_workers = 16;
constexpr int most_wanted = 8;
constexpr int most_hinters = 2;
// On one processor the calling thread reads every article itself, and hint
// threads keep the disk busy ahead of it: each of them mostly sleeps in the
// kernel, in the open of a file whose inode is not yet in memory, so a few
// of them wait for inodes side by side while the one processor scans. (A
// trial on one processor, cold: 4 of them took 0.56 times the time of
// none, 16 took 0.64 times.)
constexpr int most_lone_hinters = 4;
// While no hint thread runs, the calling thread reads the articles as they
// come, without the queue, and asks the cache about one article in
// `sample_every`; when it and the next are not in memory, the hint threads
// start. On a warm cache none ever does, and the run costs what reading in
// turn does, and a sample; a cache warm but for an article here and there
// starts none either.
constexpr unsigned sample_every = 64;
constexpr int misses_to_start = 2;
constexpr std::size_t path_space = 512 * 1024;  // the paths of the articles in the window
constexpr std::size_t path_limit = 16 * 1024;   // an article with a longer path is read in turn
constexpr std::size_t worker_block_size = 128 * 1024;
// Room the scratch writer keeps for the next piece of a block: below it the
// worker takes the history and writes into it directly. The scratch writer
// is no larger than a record of the queue.
constexpr std::size_t scan_room = 8 * 1024;
static_assert(DosTextWriter::capacity <= queue_record_limit, "a worker's whole scratch fits one record");
constexpr long most_directories = 128;

// One article (or message) in flight. The calling thread fills it before
// handing it over; the worker that takes it fills in the outcome.
struct Item {
    bool message = false;        // no article: just the message about path
    bool new_directory = false;  // the first article of its directory, which owns dir
    bool read_later = false;     // its reading thread could not reach dir: read as it is written out
    ArticleOutcome outcome = ArticleOutcome::whole;
    DirHandle dir;                 // a copy of the walk's, kept till the directory is written out
    unsigned long dir_serial = 0;  // which of those copies, counted from 1
    const char* path = nullptr;    // in ArticlePool::paths
    std::size_t name_at = 0;       // where the article's name starts in path
    unsigned long path_end = 0;    // where the space taken for path ends, counted from the start
    unsigned long long bytes = 0;  // read of the article, for the progress line
};

struct Reader {
    DosTextWriter scratch;  // never flushed: it has no file
    char block[worker_block_size];
};

// A reading or hint thread's way to the directories of its articles. One
// with descriptors of its own (machine.h) opens them in a copy of the
// item's directory, made once for each directory it meets.
struct ThreadDirs {
    enum Kind : unsigned char { untried, shared, own } kind = untried;
    DirHandle copy;
    unsigned long serial = 0;  // the directory copied, 0 for none
};
thread_local ThreadDirs thread_dirs;

}  // namespace

struct ArticlePool {
    DosTextWriter* history = nullptr;
    char* block = nullptr;  // for the articles read in turn
    std::size_t block_size = 0;
    long most_dirs = 0;  // directory copies open at once
    OrderedQueue* queue = nullptr;
    ProcessFiles files;          // the threads' way to the walk's directories
    bool reads_in_turn = false;  // no reading threads: the calling thread reads each article as it writes it out
    bool hint_always = false;
    unsigned unsampled = sample_every - 1;  // articles since the last sample (the first is one)
    int missed = 0;                         // samples in a row not in memory
    Reader* readers[most_workers] = {};

    // The calling thread's alone.
    char directory[path_limit];  // the directory of the last article handed over, with its "/"
    std::size_t directory_size = 0;
    bool in_directory = false;
    DirHandle push_dir;    // that directory's copy
    unsigned long push_serial = 0;
    DirHandle retire_dir;  // the copy of the last directory written out, if retire_dir_open
    bool retire_dir_open = false;
    long open_dirs = 0;
    unsigned long paths_begin = 0;  // the paths of items not yet written out lie from here
    unsigned long paths_end = 0;    // to here, counted in bytes taken since the start

    Item items[queue_window];
    char paths[path_space];
};

namespace {

Item& item_of(ArticlePool& pool, unsigned long number) { return pool.items[number % queue_window]; }

// Where a reading or hint thread (never the pool's calling thread) opens
// the item's article: in the item's directory while it keeps to the
// process's descriptors, else in its copy of it. False when it has none
// (the copy could not be made). A reading thread keeps the history, which
// it writes to when an article's lines outgrow its scratch writer; a hint
// thread keeps none, so that its end flushes nothing of the history (a
// network file system flushes a file at every close).
bool thread_dir_of(ArticlePool& pool, const Item& item, bool reader, DirHandle* dir)
{
    ThreadDirs& mine = thread_dirs;
    if (mine.kind == ThreadDirs::untried) {
        OutputFile keep = reader ? pool.history->file : OutputFile{};
        mine.kind = thread_files_own(pool.files, keep) ? ThreadDirs::own : ThreadDirs::shared;
    }
    if (mine.kind == ThreadDirs::shared) {
        *dir = item.dir;
        return true;
    }
    if (mine.serial != item.dir_serial) {
        thread_dir_close(mine.copy);
        mine.copy = DirHandle{};
        mine.serial = 0;
        if (thread_dir_copy(pool.files, item.dir, &mine.copy) != 0)
            return false;
        mine.serial = item.dir_serial;
    }
    *dir = mine.copy;
    return true;
}

// Keeps a worker's history lines in its scratch writer, and once they near
// its size, waits for the history and writes straight into it.
struct WorkerSink {
    ArticlePool& pool;
    Reader& reader;
    QueueTask& task;
    bool direct = false;

    DosTextWriter& out() { return direct ? *pool.history : reader.scratch; }

    void take_history()
    {
        queue_hold_sink(task);
        DosTextWriter& scratch = reader.scratch;
        dos_writer_put_lines(*pool.history, scratch.buffer, scratch.line_start);
        dos_writer_put(*pool.history, scratch.buffer + scratch.line_start, scratch.used - scratch.line_start);
        scratch.used = 0;
        scratch.line_start = 0;
        direct = true;
    }

    bool feed(ArticleScan& scan, const char* data, std::size_t size)
    {
        DosTextWriter& scratch = reader.scratch;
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
        return scan_block(scan, data, size, *pool.history);
    }

    void finish(ArticleScan& scan) { scan_finish(scan, out()); }
    void abandon(ArticleScan& scan) { scan_abandon(scan, out()); }
};

QueueResult read_item(void* context, QueueTask& task)
{
    ArticlePool& pool = *static_cast<ArticlePool*>(context);
    Item& item = item_of(pool, task.number);
    Reader& reader = *pool.readers[task.worker];
    DosTextWriter& scratch = reader.scratch;
    scratch.used = 0;
    scratch.line_start = 0;
    // A reading thread that cannot reach the directory leaves the article
    // to the calling thread.
    DirHandle dir = item.dir;
    item.read_later = !pool.reads_in_turn && !thread_dir_of(pool, item, true, &dir);
    if (item.read_later)
        return QueueResult{scratch.buffer, 0};
    // Read on the calling thread, once all before it are written out: the
    // history is its own.
    WorkerSink sink{pool, reader, task, pool.reads_in_turn};
    CountedSink<WorkerSink> counted{sink};
    item.outcome = read_article(dir, item.path + item.name_at, reader.block, worker_block_size, counted);
    item.bytes = counted.bytes;
    return QueueResult{scratch.buffer, scratch.used};
}

bool prefetch_item(void* context, unsigned long number)
{
    ArticlePool& pool = *static_cast<ArticlePool*>(context);
    const Item& item = item_of(pool, number);
    DirHandle dir;
    bool needed_nothing =
        item.message || !thread_dir_of(pool, item, false, &dir) || file_prefetch(dir, item.path + item.name_at) != 0;
    return needed_nothing && !pool.hint_always;
}

// As a reading or hint thread ends: the descriptors of its own go with it
// then, before the pool's caller goes on to close the history.
void leave_thread(void*)
{
    if (thread_dirs.kind == ThreadDirs::own)
        thread_files_close();
    thread_dirs = ThreadDirs{};
}

// Writes out an item: its history lines, then its message.
void write_item(void* context, unsigned long number, const char* lines, std::size_t size)
{
    ArticlePool& pool = *static_cast<ArticlePool*>(context);
    Item& item = item_of(pool, number);
    if (!item.message && item.new_directory) {
        if (pool.retire_dir_open) {
            dir_close(pool.retire_dir);
            --pool.open_dirs;
        }
        pool.retire_dir = item.dir;
        pool.retire_dir_open = true;
    }
    if (!item.message && item.read_later) {
        HistorySink sink{*pool.history};
        CountedSink<HistorySink> counted{sink};
        item.outcome = read_article(item.dir, item.path + item.name_at, pool.block, pool.block_size, counted);
        item.bytes = counted.bytes;
    }
    if (size > 0)
        dos_writer_put_lines(*pool.history, lines, size);
    report_article(item.outcome, item.path);
    if (!item.message)
        progress_article(item.bytes);
    pool.paths_begin = item.path_end;
}

// The item for the next entry, with path copied in, once the window has
// room for both. The paths are taken and given back in order, each in one
// piece: one that would cross the end of the space starts again at its
// beginning.
Item& next_item(ArticlePool& pool, const char* path, std::size_t path_size)
{
    unsigned long n = queue_reserve(*pool.queue);
    unsigned long at = pool.paths_end;
    if (at % path_space + path_size + 1 > path_space)
        at += path_space - at % path_space;
    unsigned long end = at + path_size + 1;
    while (end - pool.paths_begin > path_space && queue_complete_oldest(*pool.queue)) {
    }
    Item& item = item_of(pool, n);
    char* copy = pool.paths + at % path_space;
    std::memcpy(copy, path, path_size + 1);
    item.path = copy;
    item.path_end = end;
    pool.paths_end = end;
    return item;
}

// An article the pool cannot take: read by the calling thread once all
// before it are written.
void read_in_turn(ArticlePool& pool, const WalkFile& article)
{
    queue_drain(*pool.queue);
    HistorySink sink{*pool.history};
    CountedSink<HistorySink> counted{sink};
    report_article(read_article(article.dir, article.name, pool.block, pool.block_size, counted), article.path);
    progress_article(counted.bytes);
}

long smaller(long a, long b) { return a < b ? a : b; }

}  // namespace

RunBudget run_budget(int workers)
{
    RunBudget budget;
    int free_now = descriptors_free();
    budget.walk_levels = dir_open_budget(free_now);
    // What the walk leaves: the pool never takes a descriptor that the walk
    // alone could need, so the two runs see the same tree.
    long left = static_cast<long>(free_now) - dir_tool_reserve - budget.walk_levels - dir_walk_spare;
    bool hints_only = workers == pool_hints_only || workers == pool_hints_always;
    budget.hint_always = workers == pool_hints_always;
    long readers = hints_only ? 0 : smaller(workers, left - 2);  // two directories at the least
    if (readers < 1 && !hints_only)
        return budget;
    // The article the calling thread reads itself is among the reserve.
    long hinters = hints_only ? smaller(most_lone_hinters, left - 2)
                   : readers >= 2 ? smaller(most_hinters, left - readers - 2)
                                  : 0;
    if (hinters < 0)
        hinters = 0;
    if (hints_only && hinters == 0)
        return budget;
    budget.workers = static_cast<int>(readers);
    budget.hinters = static_cast<int>(hinters);
    // One more for the threads' way to the process's descriptors.
    budget.directories = static_cast<int>(smaller(most_directories, left - readers - hinters - 1));
    return budget;
}

int pool_workers_wanted()
{
    int processors = processors_available();
    if (processors <= 1)
        return pool_hints_only;
    // As many as the processors: the walking thread needs little of its
    // own, and on a busy machine a reader more than processors loses more
    // to the others' spinning and switching than it gains (measured on two
    // processors: a third reader was a quarter slower there). But no more
    // than most_wanted: beyond that the readers lose more to each other in
    // the kernel (the locks of opening and closing, whose holders a virtual
    // machine's host may stop) than they gain (measured on 15 processors:
    // 15 readers took 1.1-1.25 x the time of 8).
    return processors < most_wanted ? processors : most_wanted;
}

ArticlePool* pool_start(const RunBudget& budget, DosTextWriter& history, char* block, std::size_t block_size)
{
    int workers = budget.workers < most_workers ? budget.workers : most_workers;
    bool reads_in_turn = workers <= 0;
    if ((reads_in_turn && budget.hinters <= 0) || budget.directories < 2)
        return nullptr;
    ArticlePool* pool = make<ArticlePool>();
    if (pool == nullptr)
        return nullptr;
    pool->history = &history;
    pool->block = block;
    pool->block_size = block_size;
    pool->most_dirs = budget.directories;
    pool->reads_in_turn = reads_in_turn;
    pool->hint_always = budget.hint_always;
    std::memset(pool->paths, 0, path_space);
    // Reading in turn, the calling thread reads with the blocks of reader 0.
    int readers = 0;
    for (; readers < (reads_in_turn ? 1 : workers); ++readers) {
        pool->readers[readers] = make<Reader>();
        if (pool->readers[readers] == nullptr)
            break;
        // Touched whole at once, so that the memory a run takes does not
        // grow with the sizes of the articles it happens to meet.
        std::memset(pool->readers[readers]->block, 0, worker_block_size);
        std::memset(pool->readers[readers]->scratch.buffer, 0, DosTextWriter::capacity);
    }
    // Without a reader's blocks the pool has nothing to read with: the run
    // reads in turn with its own.
    if (readers == 0) {
        pool_finish(pool);
        return nullptr;
    }
    pool->files = process_files_open();
    QueueHooks hooks{pool, read_item, write_item, prefetch_item, leave_thread};
    QueueWaits waits = cpu_quota_binds() ? QueueWaits::sleep_at_once : QueueWaits::spin_first;
    pool->queue = queue_start(reads_in_turn ? 0 : readers, budget.hinters, hooks, waits);
    if (pool->queue == nullptr) {
        pool_finish(pool);
        return nullptr;
    }
    return pool;
}

namespace {

// Reading in turn while no hint thread runs: whether the article should go
// through the queue, for the hint threads started now or running.
bool wants_hints(ArticlePool& pool, const WalkFile& article)
{
    if (queue_hints_running(*pool.queue))
        return true;
    if (pool.hint_always)
        return queue_start_hints(*pool.queue);
    if (++pool.unsampled < sample_every)
        return false;
    pool.unsampled = 0;
    if (file_prefetch(article.dir, article.name) != 0) {
        pool.missed = 0;
        return false;
    }
    if (++pool.missed < misses_to_start) {
        pool.unsampled = sample_every - 1;  // the next one tells
        return false;
    }
    pool.missed = 0;
    return queue_start_hints(*pool.queue);
}

}  // namespace

void pool_add_article(ArticlePool& pool, const WalkFile& article)
{
    if (pool.reads_in_turn && !wants_hints(pool, article)) {
        // The next article through the queue takes a copy of its directory
        // again.
        pool.in_directory = false;
        read_in_turn(pool, article);
        return;
    }
    std::size_t path_size = std::strlen(article.path);
    if (path_size >= path_limit) {
        read_in_turn(pool, article);
        return;
    }
    std::size_t directory_size = path_size - std::strlen(article.name);
    bool new_directory = !pool.in_directory || directory_size != pool.directory_size ||
                         std::memcmp(pool.directory, article.path, directory_size) != 0;
    if (new_directory) {
        while (pool.open_dirs >= pool.most_dirs && queue_complete_oldest(*pool.queue)) {
        }
        // The walk closes its descriptor when it leaves the directory, which
        // may be before the workers are done with the articles in it.
        if (dir_duplicate(article.dir, &pool.push_dir) != 0) {
            pool.in_directory = false;
            read_in_turn(pool, article);
            return;
        }
        ++pool.open_dirs;
        ++pool.push_serial;
        std::memcpy(pool.directory, article.path, directory_size);
        pool.directory_size = directory_size;
        pool.in_directory = true;
    }
    Item& item = next_item(pool, article.path, path_size);
    item.message = false;
    item.new_directory = new_directory;
    item.read_later = false;
    item.outcome = ArticleOutcome::whole;
    item.dir = pool.push_dir;
    item.dir_serial = pool.push_serial;
    item.name_at = directory_size;
    queue_push(*pool.queue, true);
}

void pool_add_message(ArticlePool& pool, ArticleOutcome outcome, const char* path)
{
    std::size_t path_size = std::strlen(path);
    if (path_size >= path_limit) {
        queue_drain(*pool.queue);
        report_article(outcome, path);
        return;
    }
    Item& item = next_item(pool, path, path_size);
    item.message = true;
    item.new_directory = false;
    item.outcome = outcome;
    queue_push(*pool.queue, false);
}

void pool_finish(ArticlePool* pool)
{
    if (pool == nullptr)
        return;
    queue_stop(pool->queue);
    process_files_close(pool->files);
    if (pool->retire_dir_open)
        dir_close(pool->retire_dir);
    for (Reader* reader : pool->readers)
        unmake(reader);
    unmake(pool);
}
