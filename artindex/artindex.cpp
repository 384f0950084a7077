#include "artindex.h"

#include <cstdio>
#include <memory>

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

void scan_article(const WalkFile& article, Rebuild& rebuild)
{
    InputFile in;
    if (input_open_in(article.dir, article.name, &in) != 0) {
        std::printf("%s: Could not open '%s'\n", artindex_tool_name, article.path);
        return;
    }
    ArticleScan scan;
    // Stopping at a size known at open saves the read that would find the end.
    for (unsigned long long total = 0; total < in.size;) {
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

}  // namespace

std::string history_path(const char* newsdir)
{
    std::string path(newsdir);
    path.append("/history");
    return path;
}

ArtindexResult artindex_run(const char* spooldir, const char* newsdir)
{
    if (acquire_lock(newsdir, lock_name) != 0)
        return ArtindexResult::lock_refused;
    // One buffer for the whole run, for the history writer and article blocks.
    auto rebuild = std::make_unique<Rebuild>();
    if (output_create(history_path(newsdir).c_str(), &rebuild->history.file) != 0) {
        release_lock(newsdir, lock_name);
        return ArtindexResult::history_unopenable;
    }
    spool_walk(spooldir, "*.txt", [&](const WalkFile& article) { scan_article(article, *rebuild); });
    int closed = dos_writer_close(rebuild->history);
    release_lock(newsdir, lock_name);
    return closed == 0 ? ArtindexResult::done : ArtindexResult::history_unwritable;
}
