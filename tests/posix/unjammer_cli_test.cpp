/*
 * Builds small spool trees in temporary directories, runs unjammer on them, and compares its
 * sorted output and the files left behind. The tests cover which names and file types are swept, a
 * lock whose directory forbids deletion, and a lock held by a running process. In each, the sweep
 * ends with status 0 even when a lock file stays.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "process.h"

// The sweep against what only POSIX has: symbolic links and permission
// bits.

namespace {

TEST(UnjammerPosix, SweepsOnlyVisibleRegularLockFilesInsideTheTree)
{
    TempDir dir;
    std::string spool = dir / "spool";
    write_file(spool + "/g/one.lck", "");
    write_file(spool + "/g/readonly.lck", "");
    // Deleting a file needs write permission on its directory, not on the file, so this lock is
    // still expected to go.
    chmod((spool + "/g/readonly.lck").c_str(), 0444);
    write_file(spool + "/.hidden.lck", "");
    write_file(spool + "/.group/inner.lck", "");
    write_file(spool + "/dir.lck/inner.lck", "");
    write_file(spool + "/keep.txt", "");
    write_file(spool + "/keep.lck.bak", "");
    write_file(spool + "/lck", "");
    write_file(dir / "outside/far.lck", "");
    // Relative targets resolve from the link's own directory, so both links lead out of the spool
    // to the real outside/far.lck, which must survive.
    ASSERT_EQ(symlink("../outside", (spool + "/out").c_str()), 0);
    ASSERT_EQ(symlink("../outside/far.lck", (spool + "/link.lck").c_str()), 0);
    ProcessResult r = run_process({tool_path("unjammer"), "-v", spool});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{
                                       "UNJAMMER: deleting '" + spool + "/dir.lck/inner.lck'",
                                       "UNJAMMER: deleting '" + spool + "/g/one.lck'",
                                       "UNJAMMER: deleting '" + spool + "/g/readonly.lck'",
                                   }));
    for (const char* gone : {"/g/one.lck", "/g/readonly.lck", "/dir.lck/inner.lck"})
        EXPECT_FALSE(exists(spool + gone)) << gone;
    for (const char* kept : {"/.hidden.lck", "/.group/inner.lck", "/dir.lck", "/keep.txt", "/keep.lck.bak", "/lck",
                             "/out", "/link.lck"})
        EXPECT_TRUE(exists(spool + kept)) << kept;
    EXPECT_TRUE(exists(dir / "outside/far.lck"));
}

TEST(UnjammerPosix, LockThatCannotBeDeletedStaysAndTheSweepGoesOn)
{
    TempDir dir;
    write_file(dir / "spool/a/stuck.lck", "");
    write_file(dir / "spool/b/free.lck", "");
    std::vector<std::string> argv{tool_path("unjammer"), "-v", dir / "spool"};
    // Root would pass over the permission bits, so the sweep has to run as another user. The id
    // returned here is needed for the chown below, which lets that user delete from b, while mode
    // 0555 keeps a closed to it.
    unsigned user = run_unprivileged(argv, dir);
    ASSERT_EQ(chown((dir / "spool/b").c_str(), user, user), 0);
    chmod((dir / "spool/a").c_str(), 0555);
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.status, 0);
    // The message tells of the attempt, not its success: stuck.lck is announced although it stays.
    EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{"UNJAMMER: deleting '" + dir / "spool/a/stuck.lck'",
                                                             "UNJAMMER: deleting '" + dir / "spool/b/free.lck'"}));
    EXPECT_TRUE(exists(dir / "spool/a/stuck.lck"));
    EXPECT_FALSE(exists(dir / "spool/b/free.lck"));
}

// flock(1) holds one lock file while the sweep runs under it; the sweep
// opens the file afresh, so the lock refuses it as it would a stranger.
TEST(UnjammerPosix, LockHeldByAnotherProcessIsKept)
{
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "quiet");
        TempDir dir;
        std::string spool = dir / "spool";
        std::string held = spool + "/a/held.lck";
        std::string free = spool + "/b/free.lck";
        write_file(held, "");
        write_file(free, "");
        std::string sweep = shell_quote(tool_path("unjammer")) + (verbose ? " -v " : " ") + shell_quote(spool);
        // flock keeps the lock until the sweep it started ends, then passes on its exit status; -n
        // makes it fail at once rather than wait.
        ProcessResult r = run_shell("flock -n " + shell_quote(held) + " " + sweep);
        EXPECT_EQ(r.status, 0);
        // Stays empty for the quiet run, which must print nothing even about the lock it keeps.
        std::vector<std::string> lines;
        if (verbose)
            lines = {"UNJAMMER: deleting '" + free + "'", "UNJAMMER: keeping '" + held + "': in use"};
        EXPECT_EQ(sorted_lines(r.out), lines);
        EXPECT_TRUE(exists(held));
        EXPECT_FALSE(exists(free));

        // Once its holder is gone, the same file is a left-over lock.
        ProcessResult after = run_process({tool_path("unjammer"), spool});
        EXPECT_EQ(after.status, 0);
        EXPECT_FALSE(exists(held));
    }
}

}  // namespace
