#pragma once

#include <cstddef>

#include "dir_search.h"
#include "dos_text.h"
#include "file_io.h"
#include "scan.h"

// Reading one article and feeding its bytes to the scan, the same whether
// the main thread or a worker of the pool does it.

enum class ArticleOutcome {
    whole,        // read to its end (or its Ctrl-Z)
    open_failed,  // it could not be opened as an article
    read_failed,  // reading it failed part way
};

// Where an article's history lines go: feed scans a block (true when the
// article ends in it), finish ends a whole article, abandon one whose
// reading failed.
struct HistorySink {
    DosTextWriter& history;
    bool feed(ArticleScan& scan, const char* data, std::size_t size) { return scan_block(scan, data, size, history); }
    void finish(ArticleScan& scan) { scan_finish(scan, history); }
    void abandon(ArticleScan& scan) { scan_abandon(scan, history); }
};

// Reads `name` in dir through block and hands its bytes to sink, which gets
// finish or abandon once unless the article could not be opened.
template <class Sink>
ArticleOutcome read_article(DirHandle dir, const char* name, char* block, std::size_t block_size, Sink& sink)
{
    InputFile in;
    if (input_open_in(dir, name, &in) != 0)
        return ArticleOutcome::open_failed;
    ArticleScan scan;
    ArticleOutcome outcome = ArticleOutcome::whole;
    for (unsigned long long total = 0;;) {
        long got = input_read(in, block, block_size);
        if (got < 0) {
            // Something swapped in for the article after the listing is no
            // article: it could not be opened as one.
            outcome = got == input_not_regular && total == 0 ? ArticleOutcome::open_failed : ArticleOutcome::read_failed;
            break;
        }
        if (got == 0)
            break;
        total += static_cast<unsigned long long>(got);
        if (sink.feed(scan, block, static_cast<std::size_t>(got)))
            break;
    }
    if (outcome == ArticleOutcome::whole)
        sink.finish(scan);
    else
        sink.abandon(scan);
    input_close(in);
    return outcome;
}

// Prints the message for an article (or a directory) that was not read
// whole; nothing for one that was.
void report_article(ArticleOutcome outcome, const char* path);
