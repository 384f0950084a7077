#pragma once

#include <cstddef>

#include "article.h"
#include "dos_text.h"
#include "spool_walk.h"

// Articles opened, read and scanned by a few worker threads while the walk
// goes on, their history lines and messages written by the calling thread in
// the order the articles were handed over: the history and the messages are
// byte for byte those of reading every article in turn. A worker keeps one
// article open at a time and hands back only what the scan extracted; an
// article with more than that gets the history to itself once all before it
// are written.
struct ArticlePool;

// How many workers to start here: none on one processor, else one more
// than the processors but at most 8, and
// fewer when the descriptor limit leaves little beside the walk.
int pool_workers_wanted();

// A pool of up to `workers` threads writing into history, with block (of
// block_size bytes) for the articles the calling thread reads itself. Null
// when no thread could be started or memory is short: then read every
// article in turn. Threads that cannot be started only make it smaller.
ArticlePool* pool_start(int workers, DosTextWriter& history, char* block, std::size_t block_size);

// Hands over the walk's next article.
void pool_add_article(ArticlePool& pool, const WalkFile& article);

// Puts a message about `path` in its place among the articles.
void pool_add_message(ArticlePool& pool, ArticleOutcome outcome, const char* path);

// Writes out everything handed over, stops the workers and frees the pool.
void pool_finish(ArticlePool* pool);
