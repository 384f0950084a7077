// The Win32 build reads every article in turn.

#include "pool.h"

RunBudget run_budget(int)
{
    RunBudget budget;
    budget.walk_levels = dir_open_budget();
    return budget;
}

int pool_workers_wanted() { return 0; }

// Always null, so no ArticlePool exists to hand to the two add functions, and pool_finish gets at
// most a null with nothing to free.
ArticlePool* pool_start(const RunBudget&, DosTextWriter&, char*, std::size_t) { return nullptr; }

void pool_add_article(ArticlePool&, const WalkFile&) {}

void pool_add_message(ArticlePool&, ArticleOutcome, const char*) {}

void pool_finish(ArticlePool*) {}
