#include "artindex.h"

#include <cstdio>
#include <memory>

#include "article.h"
#include "dos_text.h"
#include "file_io.h"
#include "lock.h"
#include "pool.h"
#include "spool_walk.h"

namespace {

constexpr const char* lock_name = "history";

struct Rebuild {
    static constexpr std::size_t block_size = 128 * 1024;
    DosTextWriter history;
    char block[block_size];
};

void read_in_turn(const WalkFile& article, Rebuild& rebuild)
{
    HistorySink sink{rebuild.history};
    report_article(read_article(article.dir, article.name, rebuild.block, Rebuild::block_size, sink), article.path);
}

void hand_over(void* pool, const WalkFile& article) { pool_add_article(*static_cast<ArticlePool*>(pool), article); }

void before_step(void* pool, const char* directory)
{
    pool_before_step(*static_cast<ArticlePool*>(pool), directory);
}

}  // namespace

std::string history_path(const char* newsdir)
{
    std::string path(newsdir);
    path.append("/history");
    return path;
}

ArtindexResult artindex_run(const char* spooldir, const char* newsdir)
{
    return artindex_run_with(spooldir, newsdir, pool_workers_wanted());
}

ArtindexResult artindex_run_with(const char* spooldir, const char* newsdir, int workers)
{
    // One buffer for the whole run, for the history writer and article blocks.
    auto rebuild = std::make_unique<Rebuild>();
    // Started before the lock is taken: nothing that can run short is left
    // to do under it.
    ArticlePool* pool = workers > 0 ? pool_start(workers, rebuild->history, rebuild->block, Rebuild::block_size) : nullptr;
    if (acquire_lock(newsdir, lock_name) != 0) {
        pool_finish(pool);
        return ArtindexResult::lock_refused;
    }
    if (output_create(history_path(newsdir).c_str(), &rebuild->history.file) != 0) {
        pool_finish(pool);
        release_lock(newsdir, lock_name);
        return ArtindexResult::history_unopenable;
    }
    if (pool != nullptr)
        spool_walk_visit(spooldir, "*.txt", hand_over, pool, before_step);
    else
        spool_walk(spooldir, "*.txt", [&](const WalkFile& article) { read_in_turn(article, *rebuild); });
    pool_finish(pool);
    int closed = dos_writer_close(rebuild->history);
    release_lock(newsdir, lock_name);
    return closed == 0 ? ArtindexResult::done : ArtindexResult::history_unwritable;
}

int artindex_status(ArtindexResult result, const char* newsdir)
{
    const char* tool = artindex_tool_name;
    switch (result) {
    case ArtindexResult::done:
        return 0;
    case ArtindexResult::lock_refused:
        std::printf("%s: Could not lock history file '%s\\history'\n", tool, newsdir);
        return 1;
    case ArtindexResult::history_unopenable:
        std::printf("%s: Could not open history file '%s'\n", tool, history_path(newsdir).c_str());
        return 3;
    case ArtindexResult::history_unwritable:
        std::printf("%s: Could not write history file '%s'\n", tool, history_path(newsdir).c_str());
        return 3;
    }
    return 3;
}
