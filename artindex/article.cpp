/*
 * Words an outcome as a one-line message on standard output.
 */
#include "article.h"

#include <cstdio>

#include "artindex.h"
#include "progress.h"

void report_article(ArticleOutcome outcome, const char* path)
{
    if (outcome == ArticleOutcome::whole)
        return;
    // Past the return above, anything but open_failed is read_failed.
    const char* failed = outcome == ArticleOutcome::open_failed ? "open" : "read";
    progress_clear();
    std::printf("%s: Could not %s '%s'\n", artindex_tool_name, failed, path);
}
