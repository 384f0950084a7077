/*
 * Starts child programs under a pinned environment, collects what they write to standard output,
 * and supplies the paths, command prefixes, files and temporary directories such runs need. Runs
 * meet in run_process: run_shell wraps a command line for it, and the destructor of TempDir goes
 * through run_shell to delete its tree. Argument and environment arrays are built before the fork,
 * so the child only redirects, changes directory and executes.
 */
#include "process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

std::vector<std::string> pinned_environment(const std::vector<std::string>& extra)
{
    // An entry without "=" is its own name, since find then returns npos and substr takes it
    // whole.
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    auto given = [&](const std::string& name) {
        for (const std::string& e : extra) {
            if (name_of(e) == name)
                return true;
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string name = name_of(*e);
        // The three fixed names are dropped even when extra lacks them, so the defaults below
        // cannot become second entries. With extra {"TZ=EST"} the result holds TZ=EST and
        // LC_ALL=C, and no LANG.
        if (name != "TZ" && name != "LC_ALL" && name != "LANG" && !given(name))
            env.emplace_back(*e);
    }
    if (!given("TZ"))
        env.emplace_back("TZ=UTC");
    if (!given("LC_ALL"))
        env.emplace_back("LC_ALL=C");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    // By reference: the pointers must lead into the caller's strings, not into copies that end
    // with the loop.
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::string tool_path(const std::string& tool)
{
    // Stand-ins are scripts rather than a command put before the tool, so
    // that a tool started through faketime, setpriv or sh -c runs under the
    // wrapper too.
    const char* stand_ins = std::getenv("SPOOL_TOOL_DIR");
    // A variable that is set but empty counts as unset.
    if (stand_ins != nullptr && *stand_ins != '\0')
        return std::string(stand_ins) + "/" + tool;
    return std::string(SPOOL_BIN_DIR) + "/" + tool;
}

std::string descriptor_limit(int count)
{
    const char* reserved = std::getenv("SPOOL_TOOL_RESERVED_FDS");
    // Unset or non-numeric text adds 0. With 13 reserved, a count of 20 gives "ulimit -n 33".
    int extra = reserved != nullptr ? std::atoi(reserved) : 0;
    return "ulimit -n " + std::to_string(count + extra);
}

bool tool_starts_under_a_tiny_file_size_limit()
{
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    return std::getenv("SPOOL_TOOL_DIR") == nullptr;
#endif
}

// The trailing space lets the caller append the command directly.
std::string file_size_limit(long bytes) { return "prlimit --fsize=" + std::to_string(bytes) + " "; }


namespace {

// faketime names its shared clock after its own pid and will not start
// where that name exists already; a faketime killed by a test leaves it
// behind, and with pids reused over a long run a later faketime could
// meet it. What a process that has ended left there over a minute ago is
// removed.
void clear_left_faketime_clocks()
{
    std::error_code error;
    const auto stale_before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    // Given an error code, a directory that cannot be opened yields the end iterator, so the loop
    // is skipped where there is no /dev/shm.
    for (const auto& entry : fs::directory_iterator("/dev/shm", error)) {
        std::string name = entry.path().filename().string();
        std::size_t digits = name.find_first_of("0123456789");
        bool faketime_state = name.rfind("faketime_shm_", 0) == 0 || name.rfind("sem.faketime_sem_", 0) == 0;
        if (!faketime_state || digits == std::string::npos)
            continue;
        // "faketime_shm_4711" has its first digit at 13 and gives pid 4711.
        long pid = std::strtol(name.c_str() + digits, nullptr, 10);
        std::error_code time_error;
        auto written = fs::last_write_time(entry.path(), time_error);
        // Zero and negative numbers must not reach kill, which takes them for process groups.
        if (pid <= 0 || time_error || written > stale_before)
            continue;
        // Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it
        // does, under another user, so only ESRCH allows the removal.
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            fs::remove(entry.path(), time_error);
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv_in, const ProcessOptions& options)
{
    clear_left_faketime_clocks();
    std::vector<std::string> argv = argv_in;
    std::vector<std::string> env = pinned_environment(options.env);
    // These pointers lead into argv and env, which must stay unchanged until the child has
    // executed.
    std::vector<char*> c_argv = c_strings(argv);
    std::vector<char*> c_env = c_strings(env);
    int pipe_fds[2];
    // Both ends close on exec; the copy that dup2 puts at 1 lacks the flag and stays open for the
    // program.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(pipe_fds[1], 1);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
        // run and flush a second time. 126 tells a failed chdir from 127, a failed exec.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        // execvp passes on environ and also takes PATH from it, so a PATH in options.env decides
        // the lookup.
        environ = c_env.data();
        execvp(c_argv[0], c_argv.data());
        _exit(127);
    }
    // The read loop sees end of file only when no write end is left open, the parent's own
    // included.
    close(pipe_fds[1]);
    ProcessResult result;
    char buffer[4096];
    // Reading comes before waiting: a child with more output than the pipe holds would block on
    // its write while the parent blocked in waitpid.
    for (;;) {
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    return result;
}

ProcessResult run_shell(const std::string& command, const ProcessOptions& options)
{
    return run_process({"/bin/sh", "-c", command}, options);
}

unsigned run_unprivileged(std::vector<std::string>& argv, const TempDir& dir)
{
    if (geteuid() != 0)
        return geteuid();
    // mkdtemp creates the directory with mode 0700, which would shut the unprivileged user out.
    chmod(dir.path().c_str(), 0755);
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return 65534;
}

std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        // A single quote cannot stand inside single quotes, so the string is closed, an escaped
        // quote added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/spooltest.XXXXXX";
    // mkdtemp overwrites the six X's in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // Tests take permissions away and build trees deeper than a path may be
    // long; chmod and rm cope with both.
    std::string quoted = shell_quote(path_);
    // Permissions come first, as rm cannot empty a directory it may not write or search. The ";"
    // lets rm run even when chmod fails.
    run_shell("chmod -R u+rwx " + quoted + " 2>/dev/null; rm -rf " + quoted);
}

void make_dirs(const std::string& path)
{
    fs::create_directories(path);
}

void write_file(const std::string& path, const std::string& bytes)
{
    fs::path p(path);
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // An empty file sets the fail bit of s, which does not matter: str() still returns the empty
    // string.
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path)
{
    std::error_code ec;
    // The link itself is examined, so a dangling symbolic link exists. An error leaves a status of
    // unknown type, which counts as absent.
    return fs::exists(fs::symlink_status(path, ec));
}
