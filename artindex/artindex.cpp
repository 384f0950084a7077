#include "artindex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dos_text.h"
#include "file_io.h"
#include "lock.h"
#include "scan.h"
#include "spool_walk.h"

namespace {

constexpr const char* lock_name = "history";

struct Rebuild {
    static constexpr std::size_t block_size = 128 * 1024;
    DosTextWriter history;
    char block[block_size];
};

void scan_article(void* context, const WalkFile& article)
{
    Rebuild& rebuild = *static_cast<Rebuild*>(context);
    InputFile in;
    if (input_open_in(article.dir, article.name, &in) != 0) {
        std::printf("%s: Could not open '%s'\n", artindex_tool_name, article.path);
        return;
    }
    ArticleScan scan;
    for (unsigned long long total = 0;;) {
        long got = input_read(in, rebuild.block, Rebuild::block_size);
        if (got < 0) {
            // Something swapped in for the article after the listing is no
            // article: it could not be opened as one.
            const char* failed = got == input_not_regular && total == 0 ? "open" : "read";
            std::printf("%s: Could not %s '%s'\n", artindex_tool_name, failed, article.path);
            scan_abandon(scan, rebuild.history);
            break;
        }
        if (got == 0)
            break;
        total += static_cast<unsigned long long>(got);
        if (scan_block(scan, rebuild.block, static_cast<std::size_t>(got), rebuild.history))
            break;
    }
    scan_finish(scan, rebuild.history);
    input_close(in);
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

void report_directory(void*, WalkMiss miss, const char* path)
{
    const char* failed = miss == WalkMiss::unopenable ? "open" : "read";
    std::printf("%s: Could not %s '%s'\n", artindex_tool_name, failed, path);
}

// The part of the run that holds the lock.
ArtindexResult rebuild_history(const char* spooldir, const char* history, Rebuild& rebuild, WalkMemory& memory)
{
    // Checked before the history is emptied: a spool directory mistyped or
    // gone would otherwise leave an empty history and a run that succeeded.
    DirHandle spool;
    if (dir_open(spooldir, &spool) != 0)
        return ArtindexResult::spool_unopenable;
    if (output_create(history, &rebuild.history.file) != 0) {
        dir_close(spool);
        return ArtindexResult::history_unopenable;
    }
    WalkResult walked = spool_walk_in(spool, spooldir, "*.txt", scan_article, report_directory, &rebuild, memory);
    dir_close(spool);
    int closed = dos_writer_close(rebuild.history);
    if (walked == WalkResult::out_of_memory)
        return ArtindexResult::out_of_memory;
    return closed == 0 ? ArtindexResult::done : ArtindexResult::history_unwritable;
}

}  // namespace

ArtindexResult artindex_run(const char* spooldir, const char* newsdir)
{
    // Memory is taken before the lock, so that a run short of it touches
    // nothing: one buffer for the history writer and article blocks, the
    // history's path, and the walk's first buffers. malloc, not new: even
    // the nothrow new ends the process when memory runs out.
    void* room = std::malloc(sizeof(Rebuild));
    Rebuild* rebuild = room != nullptr ? new (room) Rebuild : nullptr;
    char* history = joined(newsdir, "/history");
    WalkMemory* memory = walk_memory_new();
    ArtindexResult result = ArtindexResult::out_of_memory;
    if (rebuild != nullptr && history != nullptr && memory != nullptr) {
        result = ArtindexResult::lock_refused;
        if (acquire_lock(newsdir, lock_name) == 0) {
            result = rebuild_history(spooldir, history, *rebuild, *memory);
            release_lock(newsdir, lock_name);
        }
    }
    walk_memory_free(memory);
    std::free(history);
    std::free(room);
    return result;
}
