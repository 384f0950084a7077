#pragma once

#include <string>
#include <vector>

// Runs programs as a calling script would, and the small file chores that
// tests of whole tools need.

struct ProcessResult {
    int status = -1;      // exit status, or -1 when the process did not exit
    int signal = 0;       // the signal that ended it, or 0
    std::string out;      // all it wrote to standard output, read as text: CR LF counts as LF on Windows
    bool hung = false;    // killed after its deadline or found stopped, by a runner that has a deadline
    long max_rss_kb = 0;  // its peak resident set, where the runner measures it (0 otherwise)
    bool crashed() const { return signal != 0; }
};

struct ProcessOptions {
    std::vector<std::string> env;  // "NAME=value" added to (or replacing in) the pinned environment
    std::string cwd;               // working directory, or empty for the current one
};

// The path of a tool built by this project ("artindex", ...), or, when
// SPOOL_TOOL_DIR is set, of the program of that name there that stands in
// for it (scripts/valgrind.sh runs each tool under valgrind that way).
std::string tool_path(const std::string& tool);

// The shell command that leaves a tool `count` file descriptors: ulimit -n
// count, raised by what a stand-in takes for itself when SPOOL_TOOL_RESERVED_FDS
// says so (under scripts/valgrind.sh 13: valgrind's 12 and its report).
std::string descriptor_limit(int count);

// Whether a tool can start at all under a file-size limit of a few bytes:
// a stand-in for it (valgrind, writing its report to a file) or the thread
// sanitizer's start-up writes a file first, and such a limit stops that.
bool tool_starts_under_a_tiny_file_size_limit();

// The shell command that runs what follows it under a file-size limit of
// bytes (prlimit, as ulimit -f counts in blocks).
std::string file_size_limit(long bytes);

// This process's environment with TZ=UTC and LC_ALL=C (LANG dropped), and
// then the "NAME=value" entries of extra in place of any of the same name.
std::vector<std::string> pinned_environment(const std::vector<std::string>& extra);

// Pointers to each string's characters, then a null pointer: the form that
// exec takes. Valid while strings is unchanged.
std::vector<char*> c_strings(std::vector<std::string>& strings);

// Runs argv[0] (looked up in PATH when it has no "/") with TZ=UTC and
// LC_ALL=C, no standard input, and standard error left alone.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// "ASAN_OPTIONS=..." that lets a sanitized tool start under faketime, which
// preloads its library ahead of the sanitizer's runtime; add it to the
// environment of every run through faketime.
std::string faketime_asan_options();

// Runs a command line under /bin/sh -c, for redirections and ulimit.
ProcessResult run_shell(const std::string& command, const ProcessOptions& options = {});

// Permission bits do not stop root. When the tests run as root, makes argv
// run as the unprivileged user nobody (uid and gid 65534) and opens dir to
// it; returns that uid, or the tests' own uid when they are not root.
unsigned run_unprivileged(std::vector<std::string>& argv, const class TempDir& dir);

// The lines of text without their line feeds, sorted: for output whose
// order is the directories'.
std::vector<std::string> sorted_lines(const std::string& text);

// Quotes text for /bin/sh.
std::string shell_quote(const std::string& text);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

// Writes bytes to path, making its parent directories first.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
void make_dirs(const std::string& path);
