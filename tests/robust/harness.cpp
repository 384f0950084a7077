/*
 * Runs a tool in a child process with chosen output, limits and environment, and turns its end
 * into a result that tests can check. A Running carries the child from start, through
 * wait_until_stopped and resume where a test wants to act in mid-run, to finish, which reaps it,
 * collects its output and sets its pid and descriptor to -1. Polling against one deadline keeps a
 * hung tool from blocking the tests. On top of this, fail_every_call makes one counting run to
 * list the tool's calls, then repeats the run once per call with that call failing. The last
 * functions compare the text a run left behind.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"

namespace {

// How long a tool may take to stop or to end before it is taken for hung: a
// guard against hangs, not a measure of speed, so wide enough for a loaded
// machine of two processors running sanitized tools.
constexpr std::chrono::seconds hang_deadline{60};

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(const Launch& launch, int out_fd, char** argv, char** env)
{
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    switch (launch.output) {
    case Output::captured:
    case Output::broken_pipe:
        // out_fd is either the unnamed output file or the write end of the pipe. The copy made by
        // dup2 does not inherit close-on-exec, so descriptor 1 survives the execve while out_fd
        // itself does not.
        dup2(out_fd, 1);
        break;
    case Output::closed:
        close(1);
        break;
    case Output::full:
        dup2(open("/dev/full", O_WRONLY), 1);
        break;
    }
    // Set after /dev/null and /dev/full are open, so that a small limit cannot make those opens
    // fail.
    if (launch.fd_limit > 0) {
        struct rlimit limit = {static_cast<rlim_t>(launch.fd_limit), static_cast<rlim_t>(launch.fd_limit)};
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (launch.memory_limit_kb > 0) {
        rlim_t bytes = static_cast<rlim_t>(launch.memory_limit_kb) * 1024;
        struct rlimit limit = {bytes, bytes};
        setrlimit(RLIMIT_AS, &limit);
    }
    // Nothing but 0, 1 and 2 may reach the tool: the limit counts from there.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != launch.gate)
            close(fd);
    }
    if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0)
        _exit(126);
    // Holds the tool back until the gate reports end of file or an error; bytes read are thrown
    // away. If the gate is a pipe, the loop above matters here: an inherited copy of its write end
    // left open in this child would keep end of file from ever coming.
    if (launch.gate >= 0) {
        char byte;
        while (read(launch.gate, &byte, 1) > 0) {
        }
        close(launch.gate);
    }
    // execve returns only on failure. 127 then stands for a tool that could not be executed and
    // 126 for a directory that could not be entered; _exit keeps the child from running the
    // parent's exit handlers or flushing its copied stdio buffers.
    execve(argv[0], argv, env);
    _exit(127);
}

// target with the inode left out of a name "<dir>/#<inode> (deleted)",
// which a file made without a name has, and which may change between runs.
std::string without_inode(const std::string& target)
{
    // "/tmp/#123 (deleted)" becomes "/tmp/# (deleted)". The min keeps the subtraction from
    // wrapping round when target is shorter than the suffix.
    std::size_t hash = target.rfind("/#");
    std::size_t tail = target.size() - std::min(target.size(), sizeof " (deleted)" - 1);
    if (hash == std::string::npos || target.compare(tail, std::string::npos, " (deleted)") != 0)
        return target;
    return target.substr(0, hash + 2) + target.substr(tail);
}

}  // namespace

Launch tool_launch(const std::string& tool, const std::vector<std::string>& args)
{
    Launch launch;
    launch.argv.push_back(tool_path(tool));
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    return launch;
}

Running start(const Launch& launch)
{
    // Argument and environment arrays are built before the fork because the child may not allocate
    // memory.
    std::vector<std::string> argv = launch.argv;
    std::vector<std::string> env = pinned_environment(launch.env);
    std::vector<char*> c_argv = c_strings(argv);
    std::vector<char*> c_env = c_strings(env);
    Running child;
    int out_fd = -1;
    if (launch.output == Output::captured) {
        char name[] = "/tmp/spoolout.XXXXXX";
        out_fd = mkostemp(name, O_CLOEXEC);
        if (out_fd < 0)
            throw std::runtime_error("mkostemp failed");
        // The name goes at once, so the file lives just as long as its descriptors and nothing is
        // left in /tmp however the test ends.
        unlink(name);
        child.out_fd = out_fd;
    } else if (launch.output == Output::broken_pipe) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // With the read end closed before the fork, the tool's first write to standard output
        // already meets a broken pipe.
        close(fds[0]);
        out_fd = fds[1];
    }
    child.pid = fork();
    if (child.pid < 0)
        throw std::runtime_error("fork failed");
    if (child.pid == 0)
        become(launch, out_fd, c_argv.data(), c_env.data());
    if (launch.output == Output::broken_pipe)
        close(out_fd);
    return child;
}

// Returns true once the child has stopped and false once it has ended. In the second case the
// child is already reaped and cannot be waited for again, so its status and usage are kept in
// child for finish to use.
bool wait_until_stopped(Running& child)
{
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + hang_deadline;
    int status = 0;
    struct rusage usage {};
    for (;;) {
        pid_t got = wait4(child.pid, &status, WNOHANG | WUNTRACED, &usage);
        if (got < 0 && errno != EINTR)
            throw std::runtime_error("wait4 failed");
        if (got == child.pid)
            break;
        // A child past the deadline is killed and reaped here, so the caller gets false and finish
        // later reports SIGKILL as its signal.
        if (clock::now() > deadline) {
            kill(child.pid, SIGKILL);
            while (wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (WIFSTOPPED(status))
        return true;
    child.ended = true;
    child.status = status;
    child.usage = usage;
    return false;
}

ChildGuard::~ChildGuard()
{
    if (child.pid <= 0)
        return;
    // A child marked as ended has been reaped, and its pid may by now belong to another process,
    // so it must not be signalled.
    if (!child.ended) {
        kill(child.pid, SIGKILL);
        kill(child.pid, SIGCONT);
        while (waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (child.out_fd >= 0)
        close(child.out_fd);
    child.pid = -1;
}

// Needed after wait_until_stopped has returned true: that stop is not reported a second time, so
// without this finish would wait out the whole deadline and call the child hung.
void resume(const Running& child) { kill(child.pid, SIGCONT); }

ProcessResult finish(Running& child)
{
    ProcessResult outcome;
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + hang_deadline;
    int status = child.status;
    struct rusage usage = child.usage;
    // Skipped when wait_until_stopped has already reaped the child; the saved status and usage are
    // used instead.
    while (!child.ended) {
        pid_t got = wait4(child.pid, &status, WNOHANG | WUNTRACED, &usage);
        if (got < 0 && errno != EINTR)
            throw std::runtime_error("wait4 failed");
        bool stopped = got == child.pid && WIFSTOPPED(status);
        child.ended = got == child.pid && !stopped;
        // A new stop counts as a hang at once, since nothing here would continue the child. After
        // the kill the loop goes on until the child is reaped, and the hung flag keeps the kill
        // from being repeated.
        if (!child.ended && !outcome.hung && (stopped || clock::now() > deadline)) {
            outcome.hung = true;
            kill(child.pid, SIGKILL);
        }
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (WIFEXITED(status))
        outcome.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    outcome.max_rss_kb = usage.ru_maxrss;
    if (child.out_fd >= 0) {
        char buffer[4096];
        off_t at = 0;
        for (;;) {
            // The child's standard output shares this descriptor's file offset, which its writes
            // have moved on, so the text is read by explicit position from 0.
            ssize_t n = pread(child.out_fd, buffer, sizeof buffer, at);
            if (n <= 0)
                break;
            outcome.out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        close(child.out_fd);
        child.out_fd = -1;
    }
    child.pid = -1;
    return outcome;
}

ProcessResult run(const Launch& launch)
{
    Running child = start(launch);
    return finish(child);
}

std::vector<std::string> shim_env(const std::string& fail, const std::string& stop, const std::string& report)
{
    std::string preload = SPOOL_FAIL_SHIM;
    std::string first = SPOOL_PRELOAD_FIRST;
    // The loader takes LD_PRELOAD entries in order: "a.so" before "b.so" gives "a.so:b.so", and
    // a.so's symbols are found first.
    if (!first.empty())
        preload = first + ":" + preload;
    std::vector<std::string> env{"LD_PRELOAD=" + preload};
    if (!fail.empty())
        env.push_back("SPOOL_FAIL=" + fail);
    if (!stop.empty())
        env.push_back("SPOOL_STOP=" + stop);
    if (!report.empty())
        env.push_back("SPOOL_REPORT=" + report);
    return env;
}

// "count read 12" sets counts["read"] to 12; other lines become events in the order they were
// written. A file that cannot be opened gives an empty report.
ShimReport read_report(const std::string& path)
{
    ShimReport report;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, call;
        words >> kind >> call;
        if (kind == "count") {
            words >> report.counts[call];
            continue;
        }
        ShimEvent event{kind, call, -1, ""};
        words >> event.offset;
        // Drops the one space after the offset, so that getline takes the rest as the target, with
        // any spaces inside it, or an empty one for malloc.
        words.get();
        std::getline(words, event.target);
        report.events.push_back(event);
    }
    return report;
}

void fail_every_call(const std::string& report, const std::vector<std::string>& kinds, const std::string& fail_errno,
                     const std::function<void()>& reset, const std::function<Launch()>& launch,
                     const std::function<void(const ShimEvent&, const ProcessResult&)>& check)
{
    reset();
    // The shim appends to its report, so lines of an earlier run would be counted again.
    unlink(report.c_str());
    Launch counting = launch();
    // Replaces any environment the launch came with, rather than adding to it.
    counting.env = shim_env("", "", report);
    counting.env.push_back("SPOOL_REPORT_CALLS=1");
    ProcessResult clean = run(counting);
    ASSERT_FALSE(clean.crashed());
    ShimReport counted = read_report(report);
    for (const std::string& kind : kinds) {
        // A kind that was never called, or is misspelled, has count 0 and fails here instead of
        // passing with nothing tested.
        ASSERT_GT(counted.counts[kind], 0u) << kind;
        // Each call is named by its file and its place among the calls on
        // that file, which stays the same whichever thread makes it and
        // whatever the others do meanwhile. A file that has another name in
        // every run (a captured standard output, deleted, or the process's
        // own files under /proc, named by its number) is named by the
        // call's place among all calls of its kind instead.
        std::map<std::string, unsigned long> on_target;
        unsigned long n = 0;
        for (const ShimEvent& call : counted.events) {
            if (call.kind != "call" || call.call != kind)
                continue;
            ++n;
            // Reads of /a, /b and /a again give "read#1@/a", "read#1@/b" and "read#2@/a"; if the
            // third had no lasting name, it would be "read:3". Malloc calls have an empty target
            // and so go by number.
            unsigned long nth = ++on_target[call.target];
            bool own = call.target.rfind("/proc/", 0) == 0;
            bool named = call.target.find(" (deleted)") == std::string::npos && !call.target.empty() && !own;
            std::string trigger = named ? kind + "#" + std::to_string(nth) + "@" + call.target
                                        : kind + ":" + std::to_string(n);
            reset();
            unlink(report.c_str());
            Launch failing = launch();
            failing.env = shim_env(trigger, "", report);
            if (!fail_errno.empty())
                failing.env.push_back("SPOOL_FAIL_ERRNO=" + fail_errno);
            ProcessResult o = run(failing);
            ShimReport r = read_report(report);
            // Without SPOOL_REPORT_CALLS the report holds just the failure itself. No event means
            // the trigger was never reached, and the assertion then leaves the whole function.
            ASSERT_EQ(r.events.size(), 1u) << trigger;
            ShimEvent e = r.events[0];
            e.number = n;
            SCOPED_TRACE(trigger);
            if (!own) {
                EXPECT_EQ(without_inode(e.target), without_inode(call.target));
            }
            EXPECT_FALSE(o.crashed()) << "signal " << o.signal;
            EXPECT_FALSE(o.hung);
            check(e, o);
        }
        // Compares the calls listed one by one with the total the shim wrote at exit, so a call
        // missing from the list is noticed.
        EXPECT_EQ(n, counted.counts[kind]) << kind;
    }
}

std::string real_path(const std::string& dir)
{
    // The shim reads a descriptor's path from /proc, with symbolic links resolved, and compares it
    // as plain text, so a trigger path must be in the same form. The directory must exist.
    char* resolved = realpath(dir.c_str(), nullptr);
    if (resolved == nullptr)
        throw std::runtime_error("realpath failed for " + dir);
    std::string path(resolved);
    std::free(resolved);
    return path;
}

::testing::AssertionResult same_text(const std::string& got, const std::string& want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    std::size_t line = 1;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        if (got[at] == '\n')
            ++line;
        ++at;
    }
    // Searching from at - 1 skips a newline that is itself the difference. For "a\nbcd\n" against
    // "a\nbxd\n", at is 3, line is 2 and from is 2, so "bcd" and "bxd" are shown. The texts agree
    // before at, so from fits both.
    std::size_t from = got.rfind('\n', at == 0 ? 0 : at - 1);
    from = from == std::string::npos || at == 0 ? 0 : from + 1;
    auto piece = [&](const std::string& text) {
        // With no newline left, find gives npos and the 120 character cap sets the length.
        std::string shown = text.substr(from, std::min<std::size_t>(text.find('\n', at) - from, 120));
        return ::testing::PrintToString(shown);
    };
    return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size() << " were expected; line "
                                         << line << " is " << piece(got) << ", expected " << piece(want);
}

void expect_whole_or_out_of_memory(const ProcessResult& r, const std::string& got, const std::string& full,
                                   const std::string& old, std::set<std::string>& cut_short)
{
    if (r.status == 0) {
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(same_text(got, full));
        return;
    }
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "ARTINDEX: Out of memory\n");
    // A failed run may leave the old text untouched or a beginning of the full text that ends on a
    // whole line: for "a\nb\n", "a\n" passes and "a\nb" does not. Text longer than full fails the
    // comparison.
    if (got != old) {
        EXPECT_EQ(full.compare(0, got.size(), got), 0) << got;
        EXPECT_TRUE(got.empty() || got.back() == '\n') << got;
    }
    // Gathers the distinct texts left by failed runs, the untouched old one included, for the
    // caller to examine across runs.
    cut_short.insert(got);
}
