#include "unjammer.h"

#include <cstdio>

#include "file_io.h"
#include "spool_walk.h"

void sweep_locks(const char* spooldir, bool verbose)
{
    spool_walk(spooldir, "*.lck", [verbose](const WalkFile& lock) {
        if (verbose) {
            std::printf("%s: deleting '%s'\n", unjammer_tool_name, lock.path);
            // Out before the attempt, so that a log shows what was being swept.
            std::fflush(stdout);
        }
        file_remove_in(lock.dir, lock.name);
    });
}
