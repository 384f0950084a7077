/*
 * Picks the wording for a failed article: open_failed says "open", any other failure "read"; a
 * whole one prints nothing.
 */
#include "article.h"

#include <cstdio>

#include "artindex.h"

void report_article(ArticleOutcome outcome, const char* path)
{
    if (outcome == ArticleOutcome::whole)
        return;
    const char* failed = outcome == ArticleOutcome::open_failed ? "open" : "read";
    std::printf("%s: Could not %s '%s'\n", artindex_tool_name, failed, path);
}
