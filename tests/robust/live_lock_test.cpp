// A rebuild's lock while it is held: kept by the sweep, refused to a second
// rebuild, and taken from nobody else, however the sweep and the start of a
// rebuild fall together.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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

// Whether the system's lock on path is held by some process now, told
// without creating the file.
bool held(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return !taken;
}

// What the check that the manual gives a script says of the lock file at
// path: "no lock", "left" or "live".
std::string told(const std::string& path)
{
    std::string check = "f=" + shell_quote(path) +
                        "\nif [ ! -e \"$f\" ]; then echo \"no lock\"\n"
                        "elif (exec 9<\"$f\" && flock -n -s 9); then echo \"left\"\n"
                        "else echo \"live\"\nfi\n";
    return run_shell(check).out;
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

    // `stop`: the call the rebuild is stopped at; the first read of its
    // article comes after the lock is taken (its first reads of all are
    // of what it learns about the machine).
    Launch rebuild(const std::string& stop = "", const std::string& fail = "", int fail_errno = 0) const
    {
        Launch launch = tool_launch("artindex", {spool, news});
        if (!stop.empty() || !fail.empty())
            launch.env = shim_env(fail, stop);
        if (fail_errno != 0)
            launch.env.push_back("SPOOL_FAIL_ERRNO=" + std::to_string(fail_errno));
        return launch;
    }

    // A rebuild that cannot make its lock file without a name, as on a file
    // system that refuses it: it makes the file by name, then locks it.
    Launch rebuild_by_name(const std::string& stop) const
    {
        return rebuild(stop, "open#1@" + news, EOPNOTSUPP);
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
    Running first = start(rebuild("read#1@" + spool + "/g/a.txt"));
    ChildGuard guard{first};
    ASSERT_TRUE(wait_until_stopped(first));
    ASSERT_TRUE(held(lock));
    EXPECT_EQ(run_shell("flock -n " + shell_quote(lock) + " true").status, 1);
    EXPECT_EQ(told(lock), "live\n");
    // Nobody else can open it to hold it for ever once it is left.
    struct stat st;
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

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
    EXPECT_EQ(r.status, 0) << "signal " << r.signal;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(history), full);
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(told(lock), "no lock\n");
    EXPECT_FALSE(exists(lock));
    write_file(lock, "");
    EXPECT_EQ(told(lock), "left\n");
}

// The lock file is made without a name and named once it is held: a
// checker or a sweep meets no lock file at all before it is held.
TEST_F(LiveLock, NoLockFileIsSeenBeforeItIsHeld)
{
    Running child = start(rebuild("flock:1"));
    ChildGuard guard{child};
    ASSERT_TRUE(wait_until_stopped(child));
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(sweep(true).out, "");
    resume(child);
    ProcessResult r = finish(child);
    EXPECT_EQ(r.status, 0) << "signal " << r.signal;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(history), full);
    EXPECT_FALSE(exists(lock));
}

// Where the file cannot be made without a name, it is made by name and then
// locked. Stopped in between, the rebuild meets a sweep that deleted the file
// (and someone who made a new one), a checker that holds the lock for a
// moment, or one that holds it for good, whose file stays with it until it
// lets go and a sweep deletes it.
TEST_F(LiveLock, LockFileMetBeforeItIsHeld)
{
    enum class Meets { sweep, sweep_and_new_file, short_check, holder };
    struct Case {
        const char* what;
        Meets meets;
        int status;
        bool lock_afterwards;
    };
    const Case cases[] = {
        {"swept", Meets::sweep, 1, false},
        {"swept and made again", Meets::sweep_and_new_file, 1, true},
        {"checked for a moment", Meets::short_check, 0, false},
        {"held by someone else for good", Meets::holder, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(history, "old\r\n");
        unlink(lock.c_str());
        // The checker lets go once the rebuild has found its lock held and
        // tries again, however long either of them is kept from running.
        std::string stops = "flock#1@" + lock;
        if (c.meets == Meets::short_check)
            stops += ",flock#2@" + lock;
        Running child = start(rebuild_by_name(stops));
        ChildGuard guard{child};
        ASSERT_TRUE(wait_until_stopped(child));
        ASSERT_TRUE(exists(lock));
        int holder = -1;
        if (c.meets == Meets::short_check || c.meets == Meets::holder) {
            holder = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        } else {
            EXPECT_EQ(sweep(false).status, 0);
            EXPECT_FALSE(exists(lock));
        }
        if (c.meets == Meets::sweep_and_new_file)
            write_file(lock, "theirs");
        resume(child);
        if (c.meets == Meets::short_check) {
            ASSERT_TRUE(wait_until_stopped(child));
            close(holder);
            holder = -1;
            resume(child);
        }
        ProcessResult r = finish(child);
        EXPECT_EQ(r.status, c.status) << "signal " << r.signal;
        EXPECT_EQ(r.out, c.status == 0 ? "" : refused);
        EXPECT_EQ(read_file(history), c.status == 0 ? full : "old\r\n");
        EXPECT_EQ(exists(lock), c.lock_afterwards);
        if (c.meets == Meets::sweep_and_new_file) {
            EXPECT_EQ(read_file(lock), "theirs");
        }
        if (holder >= 0) {
            close(holder);
            EXPECT_EQ(sweep(false).status, 0);
            EXPECT_FALSE(exists(lock));
        }
    }
}

// A sweep that has taken the lock of a rebuild's file made by name, before
// the rebuild could, and found the name to be that file, deletes it by name.
// Kept from running until the rebuild has given up waiting, it must not
// delete the lock of a rebuild started since: the file stays with the sweep.
TEST_F(LiveLock, SweepHoldingTheLockOfARebuildThatGaveUp)
{
    Running gave_up = start(rebuild_by_name("flock#1@" + lock));
    ChildGuard gave_up_guard{gave_up};
    ASSERT_TRUE(wait_until_stopped(gave_up));
    // The sweep's test: the lock is free and the name is the file it holds.
    int swept = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(swept, 0);
    ASSERT_EQ(flock(swept, LOCK_EX | LOCK_NB), 0);
    struct stat locked, named;
    ASSERT_EQ(fstat(swept, &locked), 0);
    ASSERT_EQ(lstat(lock.c_str(), &named), 0);
    ASSERT_EQ(locked.st_ino, named.st_ino);
    resume(gave_up);
    ProcessResult r = finish(gave_up);
    EXPECT_EQ(r.status, 1) << "signal " << r.signal;
    EXPECT_EQ(r.out, refused);
    EXPECT_EQ(read_file(history), "old\r\n");

    Running next = start(rebuild("read#1@" + spool + "/g/a.txt"));
    ChildGuard next_guard{next};
    bool next_held = wait_until_stopped(next);
    // The sweep goes on, as unjammer does after its test.
    unlink(lock.c_str());
    close(swept);
    if (next_held) {
        // Had the file been deleted under the sweep, this rebuild would run
        // on with its lock's name gone and a third would start beside it.
        EXPECT_TRUE(held(lock));
        EXPECT_EQ(run(rebuild()).status, 1);
        resume(next);
        EXPECT_EQ(finish(next).status, 0);
        EXPECT_EQ(read_file(history), full);
    } else {
        ProcessResult refused_next = finish(next);
        EXPECT_EQ(refused_next.status, 1);
        EXPECT_EQ(refused_next.out, refused);
        EXPECT_EQ(read_file(history), "old\r\n");
    }
    EXPECT_FALSE(exists(lock));
}

// Where the file system keeps no such locks, the lock file's existence alone
// is the lock, as it always was: the run goes on and a second is refused.
TEST_F(LiveLock, WithoutKernelLocksTheFileIsTheLock)
{
    struct Case {
        const char* what;
        std::string fail;
    };
    const Case cases[] = {
        {"made without a name", "flock:1"},
        {"made by name", "open#1@" + news + ",flock:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(history, "old\r\n");
        Running child = start(rebuild("open@" + history, c.fail, ENOLCK));
        ChildGuard guard{child};
        ASSERT_TRUE(wait_until_stopped(child));
        EXPECT_TRUE(exists(lock));
        ProcessResult second = run(rebuild());
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.out, refused);
        resume(child);
        ProcessResult r = finish(child);
        EXPECT_EQ(r.status, 0) << "signal " << r.signal;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(history), full);
        EXPECT_FALSE(exists(lock));
    }
}

// Deleted by hand under a running rebuild and made again by someone else:
// the rebuild's release leaves the new file alone.
TEST_F(LiveLock, ReleaseLeavesALockFileThatIsNotItsOwn)
{
    Running child = start(rebuild("read#1@" + spool + "/g/a.txt"));
    ChildGuard guard{child};
    ASSERT_TRUE(wait_until_stopped(child));
    ASSERT_EQ(unlink(lock.c_str()), 0);
    write_file(lock, "theirs");
    resume(child);
    ProcessResult r = finish(child);
    EXPECT_EQ(r.status, 0) << "signal " << r.signal;
    EXPECT_EQ(read_file(history), full);
    EXPECT_EQ(read_file(lock), "theirs");
    EXPECT_FALSE(held(lock));
}

// A rebuild's lock is its user's, at mode 0600: a sweep by another user may
// not open it, so cannot tell a running rebuild's lock from one left by a
// rebuild that was killed, and keeps both; a second rebuild is refused
// meanwhile. Its owner's sweep (or root's) tells them apart.
TEST_F(LiveLock, AnotherUsersLockIsKeptByTheSweep)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "two users are needed, and only root can be either";
    constexpr unsigned self = 0, first = 65534, second = 65533;
    struct Case {
        const char* what;
        unsigned rebuilder;
        unsigned sweeper;
        bool running;
        const char* kept;  // why the sweep keeps it, or null when it deletes it
    };
    const Case cases[] = {
        {"root's running rebuild, another user's sweep", self, first, true, "cannot test it"},
        {"root's killed rebuild, another user's sweep", self, first, false, "cannot test it"},
        {"one user's running rebuild, a second user's sweep", first, second, true, "cannot test it"},
        {"one user's killed rebuild, a second user's sweep", first, second, false, "cannot test it"},
        {"one user's running rebuild, the same user's sweep", first, first, true, "in use"},
        {"one user's killed rebuild, the same user's sweep", first, first, false, nullptr},
    };
    // The failure shim, copied where the other users may load it: the build
    // tree may lie in a checkout that only its owner can enter.
    const std::string shim = SPOOL_FAIL_SHIM;
    const std::string shared_shim = root + "/shim.so";
    std::filesystem::copy_file(shim, shared_shim, std::filesystem::copy_options::overwrite_existing);
    auto as_user = [&](Launch launch, unsigned uid) {
        if (uid != self) {
            for (std::string& setting : launch.env) {
                std::size_t at = setting.rfind("LD_PRELOAD=", 0) == 0 ? setting.find(shim) : std::string::npos;
                if (at != std::string::npos)
                    setting.replace(at, shim.size(), shared_shim);
            }
            std::string id = std::to_string(uid);
            launch.argv.insert(launch.argv.begin(),
                               {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        return launch;
    };
    auto sweep_as = [&](unsigned uid) { return run(as_user(tool_launch("unjammer", {"-v", spool}), uid)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(history, "old\r\n");
        unlink(lock.c_str());
        std::string owner = std::to_string(c.rebuilder);
        ASSERT_EQ(run_shell("chown -R " + owner + ":" + owner + " " + shell_quote(spool) + " && chmod -R go+rX " +
                            shell_quote(root))
                      .status,
                  0);
        Running rebuilding = start(as_user(rebuild("read#1@" + spool + "/g/a.txt"), c.rebuilder));
        ChildGuard guard{rebuilding};
        ASSERT_TRUE(wait_until_stopped(rebuilding));
        ASSERT_TRUE(held(lock));
        struct stat st;
        ASSERT_EQ(lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.rebuilder);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (!c.running) {
            ASSERT_EQ(kill(rebuilding.pid, SIGKILL), 0);
            EXPECT_EQ(finish(rebuilding).signal, SIGKILL);
            ASSERT_FALSE(held(lock));
        }

        ProcessResult swept = sweep_as(c.sweeper);
        EXPECT_EQ(swept.status, 0);
        std::string line = c.kept != nullptr ? "UNJAMMER: keeping '" + lock + "': " + c.kept + "\n"
                                             : "UNJAMMER: deleting '" + lock + "'\n";
        EXPECT_EQ(swept.out, line);
        EXPECT_EQ(exists(lock), c.kept != nullptr);
        if (exists(lock)) {
            ASSERT_EQ(lstat(lock.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }

        ProcessResult beside = run(as_user(rebuild(), c.rebuilder));
        EXPECT_EQ(beside.status, c.kept != nullptr ? 1 : 0);
        if (c.running) {
            resume(rebuilding);
            ProcessResult r = finish(rebuilding);
            EXPECT_EQ(r.status, 0) << "signal " << r.signal;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(read_file(history), full);
        } else if (exists(lock)) {
            // Left behind, it stays until its owner's sweep deletes it.
            EXPECT_EQ(read_file(history), "");
            EXPECT_EQ(sweep_as(c.rebuilder).out, "UNJAMMER: deleting '" + lock + "'\n");
        }
        EXPECT_FALSE(exists(lock));
    }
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
    ChildGuard sweeping_guard{sweeping};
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
    // Joined however the test ends: a joinable thread ends the process.
    struct Joined {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joined()
        {
            stop.store(true);
            if (thread.joinable())
                thread.join();
        }
    } joined{stop, fast};

    int rounds = 0, held_rounds = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (rounds < 300 && std::chrono::steady_clock::now() < deadline) {
        ++rounds;
        write_file(history, "old\r\n");
        // Every other round makes its lock by name, which leaves the sweep
        // a moment between the create and the lock.
        bool by_name = rounds % 2 == 0;
        Running child = start(by_name ? rebuild_by_name("open@" + history) : rebuild("open@" + history));
        ChildGuard guard{child};
        if (wait_until_stopped(child)) {
            ++held_rounds;
            EXPECT_TRUE(held(lock));
            ProcessResult second = run(rebuild());
            EXPECT_EQ(second.status, 1);
            EXPECT_EQ(second.out, refused);
            EXPECT_TRUE(held(lock));
            resume(child);
            ProcessResult r = finish(child);
            EXPECT_EQ(r.status, 0) << "signal " << r.signal;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(read_file(history), full);
        } else {
            ProcessResult r = finish(child);
            EXPECT_EQ(r.status, 1) << "signal " << r.signal;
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
