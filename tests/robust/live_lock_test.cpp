// A rebuild's lock while it is held: kept by the sweep, refused to a second
// rebuild, and taken from nobody else, however the sweep and the start of a
// rebuild fall together.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "process.h"

namespace {

// Whether the system's lock on path is held by some process now: what
// `flock -n path true` tells a script.
bool held(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return !taken;
}

// A spool with a news directory inside it, so that a sweep of the spool
// meets the rebuild's lock.
struct LiveLock : ::testing::Test {
    TempDir dir;
    std::string root = real_path(dir.path());
    std::string spool = root + "/spool";
    std::string news = spool + "/news";
    std::string history = news + "/history";
    std::string lock = news + "/history.lck";
    std::string full = "<a1@x>\r\n<a2@x>\r\n";
    std::string refused = "ARTINDEX: Could not lock history file '" + news + "\\history'\n";

    void SetUp() override
    {
        write_file(spool + "/g/a.txt", "Message-ID: <a1@x>\nMessage-ID: <a2@x>\n");
        make_dirs(news);
        write_file(history, "old\r\n");
    }

    Launch rebuild(const std::string& stop = "") const
    {
        Launch launch = tool_launch("artindex", {spool, news});
        if (!stop.empty())
            launch.env = shim_env("", stop);
        return launch;
    }

    ProcessResult sweep(bool verbose) const
    {
        std::vector<std::string> args{spool};
        if (verbose)
            args.insert(args.begin(), "-v");
        return run(tool_launch("unjammer", args));
    }
};

TEST_F(LiveLock, SweepKeepsTheLockOfARunningRebuildAndASecondRebuildIsRefused)
{
    write_file(spool + "/g/left.lck", "");
    Running first = start(rebuild("read:1"));
    ASSERT_TRUE(wait_until_stopped(first));
    ASSERT_TRUE(held(lock));
    EXPECT_EQ(run_shell("flock -n " + shell_quote(lock) + " true").status, 1);

    ProcessResult quiet = sweep(false);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_FALSE(exists(spool + "/g/left.lck"));
    write_file(spool + "/g/left.lck", "");
    ProcessResult verbose = sweep(true);
    EXPECT_EQ(verbose.status, 0);
    EXPECT_EQ(sorted_lines(verbose.out), (std::vector<std::string>{"UNJAMMER: deleting '" + spool + "/g/left.lck'",
                                                                   "UNJAMMER: keeping '" + lock + "': in use"}));
    EXPECT_TRUE(exists(lock));
    EXPECT_FALSE(exists(spool + "/g/left.lck"));

    ProcessResult second = run(rebuild());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, refused);
    EXPECT_EQ(read_file(history), "");  // emptied by the first, which is still at work

    resume(first);
    ProcessResult r = finish(first);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(history), full);
    EXPECT_FALSE(exists(lock));
}

// The rebuild stopped between the create of its lock file and its lock on
// it, while the file is swept (and made again by another), or while a sweep
// holds it on its way to deleting it.
TEST_F(LiveLock, LockFileTakenAwayBeforeItIsHeldRefusesTheRun)
{
    struct Case {
        const char* what;
        bool sweep_holds;    // a sweep has it locked when the rebuild tries
        bool made_again;     // someone else made a new one after the sweep
        bool lock_afterwards;
    };
    const Case cases[] = {
        {"swept", false, false, false},
        {"swept and made again", false, true, true},
        {"held by the sweep", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(history, "old\r\n");
        unlink(lock.c_str());
        Running child = start(rebuild("flock@" + lock));
        ASSERT_TRUE(wait_until_stopped(child));
        ASSERT_TRUE(exists(lock));
        int sweeper = -1;
        if (c.sweep_holds) {
            sweeper = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(sweeper, LOCK_EX | LOCK_NB), 0);
        } else {
            EXPECT_EQ(sweep(false).status, 0);
            EXPECT_FALSE(exists(lock));
        }
        if (c.made_again)
            write_file(lock, "theirs");
        resume(child);
        ProcessResult r = finish(child);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, refused);
        EXPECT_EQ(read_file(history), "old\r\n");
        EXPECT_EQ(exists(lock), c.lock_afterwards);
        if (c.made_again) {
            EXPECT_EQ(read_file(lock), "theirs");
        }
        if (sweeper >= 0)
            close(sweeper);
    }
}

// Deleted by hand under a running rebuild and made again by someone else:
// the rebuild's release leaves the new file alone.
TEST_F(LiveLock, ReleaseLeavesALockFileThatIsNotItsOwn)
{
    Running child = start(rebuild("read:1"));
    ASSERT_TRUE(wait_until_stopped(child));
    ASSERT_EQ(unlink(lock.c_str()), 0);
    write_file(lock, "theirs");
    resume(child);
    ProcessResult r = finish(child);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(history), full);
    EXPECT_EQ(read_file(lock), "theirs");
    EXPECT_FALSE(held(lock));
}

// Sweeps one after another while rebuilds start, each rebuild stopped once
// it holds its lock and is about to open the history. Whenever it gets that
// far its lock has survived every sweep and refuses a second rebuild;
// otherwise it was refused and touched nothing.
TEST_F(LiveLock, SweepRacingTheStartOfARebuild)
{
    std::string stop_file = root + "/stop";
    std::string sweeps = "while [ ! -e " + shell_quote(stop_file) + " ]; do " + shell_quote(tool_path("unjammer")) +
                         " " + shell_quote(spool) + " || exit 9; done";
    Launch sweeper = tool_launch("unjammer", {});
    sweeper.argv = {"/bin/sh", "-c", sweeps};
    Running sweeping = start(sweeper);
    // A sweep the way unjammer makes it, in a tight loop beside it: it meets
    // the short time between a rebuild's create and its lock far more often.
    std::atomic<bool> stop{false};
    std::thread fast([&] {
        while (!stop.load()) {
            int fd = open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                std::this_thread::yield();
                continue;
            }
            struct stat locked, named;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &locked) == 0 &&
                lstat(lock.c_str(), &named) == 0 && locked.st_ino == named.st_ino && locked.st_dev == named.st_dev)
                unlink(lock.c_str());
            close(fd);
        }
    });

    int rounds = 0, held_rounds = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (rounds < 300 && std::chrono::steady_clock::now() < deadline) {
        ++rounds;
        write_file(history, "old\r\n");
        Running child = start(rebuild("open@" + history));
        if (wait_until_stopped(child)) {
            ++held_rounds;
            EXPECT_TRUE(held(lock));
            ProcessResult second = run(rebuild());
            EXPECT_EQ(second.status, 1);
            EXPECT_EQ(second.out, refused);
            EXPECT_TRUE(held(lock));
            resume(child);
            ProcessResult r = finish(child);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(read_file(history), full);
        } else {
            ProcessResult r = finish(child);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, refused);
            EXPECT_EQ(read_file(history), "old\r\n");
        }
        if (::testing::Test::HasFailure())
            break;
    }
    stop.store(true);
    fast.join();
    write_file(stop_file, "");
    ProcessResult swept = finish(sweeping);
    EXPECT_EQ(swept.status, 0);
    EXPECT_FALSE(exists(lock));
    RecordProperty("rounds", rounds);
    RecordProperty("rounds_held", held_rounds);
}

}  // namespace
