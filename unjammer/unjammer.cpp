#include "unjammer.h"

#include <cstdio>

#include "lock_file.h"
#include "spool_walk.h"

void sweep_locks(const char* spooldir, bool verbose)
{
    spool_walk(spooldir, "*.lck", [verbose](const WalkFile& found) {
        HeldLock lock;
        if (lock_file_take_in(found.dir, found.name, &lock) == LockUse::in_use) {
            if (verbose)
                std::printf("%s: keeping '%s': in use\n", unjammer_tool_name, found.path);
            return;
        }
        if (verbose) {
            std::printf("%s: deleting '%s'\n", unjammer_tool_name, found.path);
            // Out before the attempt, so that a log shows what was being swept.
            std::fflush(stdout);
        }
        lock_file_remove_in(found.dir, found.name, lock);
    });
}
