#include "unjammer.h"

#include <cstdio>

#include "lock_file.h"
#include "spool_walk.h"

namespace {

void keeping(const char* path, const char* why)
{
    std::printf("%s: keeping '%s': %s\n", unjammer_tool_name, path, why);
}

}  // namespace

void sweep_locks(const char* spooldir, bool verbose)
{
    spool_walk(spooldir, "*.lck", [verbose](const WalkFile& found) {
        HeldLock lock;
        LockUse use = lock_file_take_in(found.dir, found.name, &lock);
        // A lock that could not be tested may be live: another user's, say,
        // which only its owner or root may delete. The next sweep tests it
        // again.
        if (use == LockUse::in_use || use == LockUse::untestable) {
            if (verbose)
                keeping(found.path, use == LockUse::in_use ? "in use" : "cannot test it");
            return;
        }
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
