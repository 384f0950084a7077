#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include "process.h"

// Starting tools the way a hostile world might: with standard output closed
// or full, a low descriptor limit, the failure shim loaded, stopped half way.

enum class Output {
    captured,     // a file the test reads afterwards
    closed,       // descriptor 1 not open at all
    full,         // /dev/full
    broken_pipe,  // a pipe nobody reads from any more
};

// The environment and working directory as for run_process, and the rest of
// what a hostile start needs.
struct Launch : ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is a path: nothing is looked up in PATH
    Output output = Output::captured;
    long fd_limit = 0;         // RLIMIT_NOFILE for the tool, 0 to leave it
    long memory_limit_kb = 0;  // RLIMIT_AS for the tool, in KiB (ulimit -v), 0 to leave it
    int gate = -1;             // when set, the child waits for end of file on it before exec
};

struct Running {
    pid_t pid = -1;
    int out_fd = -1;       // the capture file, when captured
    bool ended = false;    // already waited for
    int status = 0;        // its wait status, once ended
    struct rusage usage {};
};

// A launch of one of this project's tools with these arguments.
Launch tool_launch(const std::string& tool, const std::vector<std::string>& args);

Running start(const Launch& launch);

// Waits until the child stops itself (SIGSTOP); false when it exited first,
// or did neither within a minute (it is then killed).
bool wait_until_stopped(Running& child);

// Ends a child that a failed test left behind: resumed, killed and waited
// for, so that no stopped tool outlives the test holding a lock.
struct ChildGuard {
    Running& child;
    explicit ChildGuard(Running& guarded) : child(guarded) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard();
};

void resume(const Running& child);

// Waits for the child to end, killing it after a minute or when it stops
// (hung), and gives what it wrote to a captured output and its peak
// resident set.
ProcessResult finish(Running& child);

ProcessResult run(const Launch& launch);

// The environment that loads the failure shim (see fail_shim.cpp), with
// SPOOL_FAIL, SPOOL_STOP and SPOOL_REPORT as given (empty ones left out).
std::vector<std::string> shim_env(const std::string& fail, const std::string& stop = "",
                                  const std::string& report = "");

// What the shim reported: the calls it failed or stopped at, and the number
// of calls of each kind.
struct ShimEvent {
    std::string kind;  // "fail" or "stop"
    std::string call;
    long offset;       // the file offset of a read, -1 for other calls
    std::string target;
    unsigned long number = 0;  // which call of its kind, where the test knows it
};

struct ShimReport {
    std::vector<ShimEvent> events;
    std::map<std::string, unsigned long> counts;
};

ShimReport read_report(const std::string& path);

// Runs the launch once with the shim listing its calls, then once for every
// call of each kind with exactly that call failing (with errno fail_errno,
// or EIO when empty), and hands each run to check with the call that
// failed. A call is named by its file and its place among the calls of its
// kind on that file, so that it is the same call in every run even when the
// tool makes its calls from several threads. reset puts the tree back
// before every run.
void fail_every_call(const std::string& report, const std::vector<std::string>& kinds, const std::string& fail_errno,
                     const std::function<void()>& reset, const std::function<Launch()>& launch,
                     const std::function<void(const ShimEvent&, const ProcessResult&)>& check);

// dir with every symbolic link resolved, as the kernel names it.
std::string real_path(const std::string& dir);

// A fresh directory laid out for a rebuild: the spool and the news
// directory beside each other, named as the kernel names them.
struct RebuildDirs {
    TempDir dir;
    std::string root = real_path(dir.path());
    std::string spool = root + "/spool";
    std::string news = root + "/news";
    std::string history = news + "/history";
    std::string lock = news + "/history.lck";
};

// Compares two texts of many lines, naming the first line that differs
// rather than printing them whole.
::testing::AssertionResult same_text(const std::string& got, const std::string& want);

// Checks one rebuild that memory may have run short for, with the history
// it left (got): a run that succeeded wrote the whole history `full`; one
// that ran out said "Out of memory" with status 3 and left the history as
// it found it (`old`) or holding the first whole lines of `full`, which
// are then added to cut_short.
void expect_whole_or_out_of_memory(const ProcessResult& r, const std::string& got, const std::string& full,
                                   const std::string& old, std::set<std::string>& cut_short);
