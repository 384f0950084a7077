// The Win32 build reads every article in turn.

#include "pool.h"

int pool_workers_wanted() { return 0; }

ArticlePool* pool_start(int, DosTextWriter&, char*, std::size_t) { return nullptr; }

void pool_add_article(ArticlePool&, const WalkFile&) {}

void pool_add_message(ArticlePool&, ArticleOutcome, const char*) {}

void pool_finish(ArticlePool*) {}
