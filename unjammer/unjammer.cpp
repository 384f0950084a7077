#include "unjammer.h"

#include <cstdio>

#include "lock_file.h"
#include "spool_walk.h"

void sweep_locks(const char* spooldir, bool verbose)
{
    spool_walk(spooldir, "*.lck", [verbose](const WalkFile& found) {
        HeldLock lock;
        LockUse use = lock_file_take_in(found.dir, found.name, &lock);
        if (use == LockUse::in_use) {
            if (verbose)
                std::printf("%s: keeping '%s': in use\n", unjammer_tool_name, found.path);
            return;
        }
        // A lock that could not be tested may be live: the next sweep
        // tests it again.
        if (use == LockUse::unknown)
            return;
        if (verbose) {
            std::printf("%s: deleting '%s'\n", unjammer_tool_name, found.path);
            // Out before the attempt, so that a log shows what was being swept.
            std::fflush(stdout);
        }
        lock_file_remove_in(found.dir, found.name, lock);
    });
}
