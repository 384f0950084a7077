#include "artindex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "article.h"
#include "dos_text.h"
#include "file_io.h"
#include "lock.h"
#include "pool.h"
#include "progress.h"
#include "spool_walk.h"

namespace {

constexpr const char* lock_name = "history";

struct Rebuild {
    static constexpr std::size_t block_size = 128 * 1024;
    DosTextWriter history;
    ArticlePool* pool = nullptr;  // the reading threads, or null to read each article in turn
    int walk_levels = 0;          // the walk's share of the descriptors
    char block[block_size];
};

ArticleOutcome outcome_of(WalkMiss miss)
{
    return miss == WalkMiss::unopenable ? ArticleOutcome::open_failed : ArticleOutcome::read_failed;
}

void read_in_turn(void* context, const WalkFile& article)
{
    Rebuild& rebuild = *static_cast<Rebuild*>(context);
    HistorySink sink{rebuild.history};
    CountedSink<HistorySink> counted{sink};
    report_article(read_article(article.dir, article.name, rebuild.block, Rebuild::block_size, counted), article.path);
    progress_article(counted.bytes);
}

void report_in_turn(void*, WalkMiss miss, const char* path) { report_article(outcome_of(miss), path); }

void hand_over(void* context, const WalkFile& article)
{
    pool_add_article(*static_cast<Rebuild*>(context)->pool, article);
}

void report_in_place(void* context, WalkMiss miss, const char* path)
{
    pool_add_message(*static_cast<Rebuild*>(context)->pool, outcome_of(miss), path);
}

// "<directory><name>" on the heap, or nullptr when memory ran out.
char* joined(const char* directory, const char* name)
{
    std::size_t dir_len = std::strlen(directory);
    std::size_t size = std::strlen(name) + 1;
    char* path = static_cast<char*>(std::malloc(dir_len + size));
    if (path != nullptr) {
        std::memcpy(path, directory, dir_len);
        std::memcpy(path + dir_len, name, size);
    }
    return path;
}

// The part of the run that holds the lock.
ArtindexResult rebuild_history(const char* spooldir, const char* newsdir, const char* history, Rebuild& rebuild,
                               WalkMemory& memory)
{
    // Checked before the history is emptied: a spool directory mistyped,
    // gone, not searchable or failing to list would otherwise leave an
    // empty history and a run that succeeded. Its first entries, read by
    // the open, are the walk's first.
    DirHandle spool;
    if (dir_open(spooldir, &spool) != 0)
        return ArtindexResult::spool_unopenable;
    if (output_create(history, &rebuild.history.file) != 0) {
        dir_close(spool);
        return ArtindexResult::history_unopenable;
    }
    WalkResult walked;
    if (rebuild.pool != nullptr) {
        walked = spool_walk_in(spool, spooldir, "*.txt", hand_over, report_in_place, &rebuild, memory,
                               rebuild.walk_levels);
        // Everything handed over is written before the history is closed.
        pool_finish(rebuild.pool);
        rebuild.pool = nullptr;
    } else {
        walked = spool_walk_in(spool, spooldir, "*.txt", read_in_turn, report_in_turn, &rebuild, memory,
                               rebuild.walk_levels);
    }
    dir_close(spool);
    // Flushed to the disk, once, before the lock goes: a run that ends 0
    // leaves a history that a power cut straight after finds whole. A
    // history made new has its name in the news directory flushed too,
    // once, on the first run only.
    bool created = rebuild.history.file.created;
    int closed = dos_writer_close(rebuild.history);
    if (walked == WalkResult::out_of_memory)
        return ArtindexResult::out_of_memory;
    if (closed == 0 && created)
        closed = directory_flush(newsdir);
    return closed == 0 ? ArtindexResult::done : ArtindexResult::history_unwritable;
}

}  // namespace

ArtindexOutcome artindex_run(const char* spooldir, const char* newsdir)
{
    return artindex_run_with(spooldir, newsdir, pool_workers_wanted());
}

ArtindexOutcome artindex_run_with(const char* spooldir, const char* newsdir, int workers)
{
    // Memory is taken before the lock, so that a run short of it touches
    // nothing: one buffer for the history writer and article blocks, the
    // history's path, the walk's first buffers, and the lock's path, which
    // acquire_lock joins before it takes the lock. malloc, not new: even
    // the nothrow new ends the process when memory runs out. The reading
    // threads start once the lock is held, so that they count its
    // descriptor as in use: without them the run reads each article in
    // turn, which gives the same history. The descriptors are shared out
    // there, once, between the walk and the threads.
    void* room = std::malloc(sizeof(Rebuild));
    Rebuild* rebuild = room != nullptr ? new (room) Rebuild : nullptr;
    char* history = joined(newsdir, "/history");
    WalkMemory* memory = walk_memory_new();
    ArtindexOutcome outcome;
    if (rebuild != nullptr && history != nullptr && memory != nullptr) {
        Lock lock = acquire_lock(newsdir, lock_name);
        outcome.result = lock.out_of_memory ? ArtindexResult::out_of_memory : ArtindexResult::lock_refused;
        if (lock_held(lock)) {
            RunBudget budget = run_budget(workers);
            rebuild->walk_levels = budget.walk_levels;
            rebuild->pool = pool_start(budget, rebuild->history, rebuild->block, Rebuild::block_size);
            progress_start();
            outcome.result = rebuild_history(spooldir, newsdir, history, *rebuild, *memory);
            progress_end();
            pool_finish(rebuild->pool);
            // A lock gone already (swept meanwhile) leaves nothing behind;
            // one the system would not delete refuses every later run, after
            // a run that failed as after one that succeeded.
            outcome.lock_left = release_lock(lock) == -1;
        }
    }
    walk_memory_free(memory);
    std::free(history);
    std::free(room);
    return outcome;
}

namespace {

int result_status(ArtindexResult result, const char* spooldir, const char* newsdir)
{
    const char* tool = artindex_tool_name;
    switch (result) {
    case ArtindexResult::done:
        return 0;
    case ArtindexResult::lock_refused:
        std::printf("%s: Could not lock history file '%s\\history'\n", tool, newsdir);
        return 1;
    case ArtindexResult::spool_unopenable:
        std::printf("%s: Could not open spool directory '%s'\n", tool, spooldir);
        return 3;
    case ArtindexResult::history_unopenable:
        std::printf("%s: Could not open history file '%s/history'\n", tool, newsdir);
        return 3;
    case ArtindexResult::history_unwritable:
        std::printf("%s: Could not write history file '%s/history'\n", tool, newsdir);
        return 3;
    case ArtindexResult::out_of_memory:
        std::printf("%s: Out of memory\n", tool);
        return 3;
    }
    return 3;
}

}  // namespace

int artindex_status(ArtindexOutcome outcome, const char* spooldir, const char* newsdir)
{
    int status = result_status(outcome.result, spooldir, newsdir);
    // Named so that the job can clear it. Whatever the run left in the
    // history stands as its own message says: the lock adds no fault to it.
    if (outcome.lock_left)
        std::printf("%s: Could not delete lock file '%s/%s.lck'\n", artindex_tool_name, newsdir, lock_name);
    return status;
}
