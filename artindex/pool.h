#pragma once

#include <cstddef>

#include "article.h"
#include "dos_text.h"
#include "spool_walk.h"

// Articles opened, read and scanned by a few worker threads while the walk
// goes on, their history lines and messages written by the calling thread in
// the order the articles were handed over: the history and the messages are
// byte for byte those of reading every article in turn. A worker keeps one
// article open at a time and hands back only the history lines it
// extracted; an article with more of them than a record holds gets the
// history to itself once all before it are written. The ordering itself is
// the ordered-completion queue's (ordered_queue.h); this is the rebuild's
// side of it: the history, the messages and the directories the articles
// are opened in.
struct ArticlePool;

// The descriptors of a run, shared out once, from those the process has
// free once it holds the lock (whatever it inherited), before the spool
// directory and the history are opened: room is kept for those, for one
// article read in turn and one more (see dir_tool_reserve).
struct RunBudget {
    int walk_levels = 0;  // directories the walk may keep open while it is below them
    int workers = 0;      // reading threads, one article open each
    int hinters = 0;      // threads asking for articles ahead to be read in, one descriptor each
    int directories = 0;  // copies of directory descriptors the reading threads' articles hold
    bool hint_always = false;  // pool_hints_always
};

// In place of a number of reading threads: none, but hint threads that ask
// for the articles ahead to be read in while the calling thread reads each
// one in turn (the form for one processor).
inline constexpr int pool_hints_only = -1;
// The same with the hint threads running from the first article to the
// last, every article taken as not in memory: for tests, which cannot make
// a cache cold.
inline constexpr int pool_hints_always = -2;

// The budget for up to `workers` reading threads (or pool_hints_*; 0 for
// no threads at all): the walk's share never depends on the number, so the
// walk is the same with threads or without.
RunBudget run_budget(int workers);

// How many reading threads to start here: on one processor (counting the
// affinity set and the CPU quota) pool_hints_only, else as many as the
// processors, at most 8.
int pool_workers_wanted();

// A pool of the budget's threads writing into history, with block (of
// block_size bytes) for the articles the calling thread reads itself. Null
// when the budget has no thread, no thread could be started or memory is
// short: then read every article in turn. With hint threads and no worker,
// the calling thread reads the articles itself, a window behind the walk.
ArticlePool* pool_start(const RunBudget& budget, DosTextWriter& history, char* block, std::size_t block_size);

// Hands over the walk's next article.
void pool_add_article(ArticlePool& pool, const WalkFile& article);

// Puts a message about `path` in its place among the articles.
void pool_add_message(ArticlePool& pool, ArticleOutcome outcome, const char* path);

// Writes out everything handed over, stops the threads and frees the pool.
void pool_finish(ArticlePool* pool);
