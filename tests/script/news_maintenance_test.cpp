#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process.h"

// examples/news-maintenance.sh run as cron would run it, by each shell it has
// to work in, on a generated spool, with the clock stopped at chosen times.

namespace {

// Sends sig to pid while it is still this process's own child, not yet
// waited for. A script that has ended and been waited for may have lent its
// number to any process on the machine since (it wraps around soon under
// a busy test run), such as a tool that another test holds stopped.
bool signal_own_child(pid_t pid, int sig)
{
    int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0)
        return false;
    // Read once the handle pins the process: a parent that is this process
    // names a child of ours, which nobody but us can have waited for.
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        // Gone already.
    }
    std::size_t name_end = stat.rfind(')');
    char state = 0;
    long parent = 0;
    bool ours = name_end != std::string::npos &&
                std::sscanf(stat.c_str() + name_end + 1, " %c %ld", &state, &parent) == 2 && state != 'Z' &&
                parent == getpid();
    bool sent = ours && syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0) == 0;
    close(handle);
    return sent;
}

const char* const window = "02:00-05:00";

std::string said(const std::string& text)
{
    return "news-maintenance: " + text + "\n";
}

// The free space in a notice, which no test can know: "(N KB free".
std::string without_figures(const std::string& text)
{
    static const std::string mark = " KB free";
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(mark, at)) != std::string::npos; at = hit + mark.size()) {
        std::size_t digits = hit;
        while (digits > at && std::isdigit(static_cast<unsigned char>(text[digits - 1])))
            --digits;
        bool figure = digits < hit && digits > 0 && text[digits - 1] == '(';
        out.append(text, at, (figure ? digits : hit) - at);
        out += figure ? "N" + mark : mark;
    }
    return out + text.substr(at);
}

// "<zeros><digits> <digits>\n": what a run writes into maintenance.lock.
bool lock_record_of(const std::string& record, long long start)
{
    std::size_t at = record.find_first_not_of('0');
    std::string rest = at == std::string::npos ? "" : record.substr(at);
    std::string head = std::to_string(start) + " ";
    if (rest.compare(0, head.size(), head) != 0 || rest.size() < head.size() + 2 || rest.back() != '\n')
        return false;
    std::string pid = rest.substr(head.size(), rest.size() - head.size() - 1);
    return pid.find_first_not_of("0123456789") == std::string::npos;
}

bool regular_file(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::time_t utc(const char* when)
{
    std::tm tm{};
    strptime(when, "%Y-%m-%d %H:%M:%S", &tm);
    return timegm(&tm);
}

// The history's lines without their CR LF, sorted: the walk keeps the
// directories' own order, which no test can rely on.
std::vector<std::string> history_lines(const std::string& bytes)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back("unterminated: " + bytes.substr(at));
            break;
        }
        lines.push_back(bytes.substr(at, end - at));
        at = end + 2;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The parameter is the shell as it is started on a script file.
class NewsMaintenance : public testing::TestWithParam<const char*> {
protected:
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";
    std::string stamp = news + "/maintenance.stamp";
    std::string lock = news + "/history.lck";
    std::string mutex = news + "/maintenance.lock";
    std::string history_file = news + "/history";
    std::string history_old = news + "/history.old";
    // TMPDIR of the script, where its temporary file must not stay.
    std::string tmp = dir / "tmp";
    // A directory put before the tools in PATH, for stand-ins.
    std::string path_first;
    // TZ of the script, when not empty; else UTC.
    std::string time_zone;
    // Every article once, and the cross-posted one once for each group it is
    // linked into.
    std::vector<std::string> full_history{"<c1@example.org>", "<c2@example.org>", "<r1@example.com>",
                                          "<x7@example.net>", "<x7@example.net>"};

    void SetUp() override
    {
        std::string program = shell().front();
        if (run_shell("command -v " + program + " >/dev/null").status != 0)
            FAIL() << program << " is not installed: these tests need the Debian packages dash, bash and busybox";
        write_file(spool + "/comp/lang/c/1.txt",
                   "Path: news.example!not-for-mail\r\nMessage-ID: <c1@example.org>\r\nSubject: one\r\n\r\nbody\r\n");
        write_file(spool + "/comp/lang/c/2.txt", "Subject: two\nMessage-Id: <c2@example.org>\n\nbody\n");
        write_file(spool + "/comp/lang/c/README", "Message-ID: <not-an-article@example.org>\n");
        write_file(spool + "/rec/arts/1.txt", "Message-ID: <r1@example.com>\r\n");
        write_file(spool + "/misc/test/7.txt", "Newsgroups: misc.test,comp.lang.c\r\nMessage-ID: <x7@example.net>\r\n");
        if (link((spool + "/misc/test/7.txt").c_str(), (spool + "/comp/lang/c/3.txt").c_str()) != 0)
            FAIL() << "cannot link the cross-posted article";
        make_dirs(news);
        make_dirs(tmp);
    }

    std::vector<std::string> shell() const
    {
        std::string text = GetParam();
        std::vector<std::string> words;
        for (std::size_t at = 0; at != std::string::npos;) {
            std::size_t space = text.find(' ', at);
            words.push_back(text.substr(at, space == std::string::npos ? space : space - at));
            at = space == std::string::npos ? space : space + 1;
        }
        return words;
    }

    // The script with `args` alone, the clock stopped at `when`, UTC (or
    // left running when `when` is null). Standard error goes to the file
    // dir/err_name, read by errors(). The process id of the shell that runs
    // the script is written to dir/script.pid (not by another user, whom
    // that directory is closed to).
    ProcessResult run_script(const char* when, const std::vector<std::string>& args, bool unprivileged = false,
                             const std::string& err_name = "stderr")
    {
        std::string script = NEWS_MAINTENANCE_SCRIPT;
        std::string bin = tool_path("artindex");
        bin.erase(bin.rfind('/'));
        if (unprivileged)
            copy_for_others(script, bin);
        const std::string err_file = dir / err_name;
        // sh -c 'echo $$ >PIDFILE; exec "$@" 2>"$0"' ERRFILE COMMAND...:
        // standard error apart, and the script's process known.
        std::vector<std::string> argv{"/bin/sh", "-c",
                                      "{ echo $$ >" + shell_quote(dir / "script.pid") + "; } 2>/dev/null; exec \"$@\" 2>\"$0\"",
                                      err_file};
        if (when != nullptr)
            argv.insert(argv.end(), {"faketime", "-f", std::to_string(utc(when))});
        for (const std::string& word : shell())
            argv.push_back(word);
        argv.push_back(script);
        argv.insert(argv.end(), args.begin(), args.end());
        write_file(err_file, "");
        if (unprivileged) {
            unsigned user = run_unprivileged(argv, dir);
            EXPECT_EQ(chown(err_file.c_str(), user, user), 0);
            EXPECT_EQ(chown(news.c_str(), user, user), 0);
            EXPECT_EQ(chown(tmp.c_str(), user, user), 0);
        }
        const char* path = std::getenv("PATH");
        std::string search = bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
        if (!path_first.empty())
            search = path_first + ":" + search;
        ProcessOptions env;
        env.env = {"FAKETIME_FMT=%s", "PATH=" + search, "TMPDIR=" + tmp, faketime_asan_options()};
        if (!time_zone.empty())
            env.env.push_back("TZ=" + time_zone);
        return run_process(argv, env);
    }

    // The script with the fixture's spool, news directory and window and an
    // interval of 20 hours, then `options`. No configuration file is read.
    ProcessResult run_at(const char* when, const std::vector<std::string>& options = {}, bool unprivileged = false,
                         const std::string& err_name = "stderr")
    {
        std::vector<std::string> args{"-c", "/dev/null", "-s", spool, "-n", news, "-w", window, "-i", "20", "-u", "hours"};
        args.insert(args.end(), options.begin(), options.end());
        return run_script(when, args, unprivileged, err_name);
    }

    std::string errors(const std::string& err_name = "stderr") const { return read_file(dir / err_name); }

    // A configuration file of mode 644, whatever the umask.
    static void write_config(const std::string& path, const std::string& text)
    {
        write_file(path, text);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }

    // The end of the message on a line of the configuration that is no setting.
    const std::string not_a_setting =
        "(give NAME=value, NAME one of SPOOL_DIR, NEWS_DIR, WINDOW, INTERVAL, UNITS, STAMP_FILE, SHRINK_PERCENT, "
        "STUCK_HOURS, the value as it stands or in quotes; or a # comment)";

    // Another user may be unable to reach the checkout and the build tree
    // (under a directory of mode 700, say): copies the script and the tools
    // into the fixture's directory, which run_unprivileged opens to that
    // user, and points script and bin at the copies.
    void copy_for_others(std::string& script, std::string& bin)
    {
        const std::string own = dir / "own";
        // Once a test: a tool that has just run may not be written over.
        if (!exists(own + "/news-maintenance.sh")) {
            make_dirs(own + "/bin");
            std::string command = "cp " + shell_quote(script) + " " + shell_quote(own);
            for (const char* tool : {"artindex", "unjammer", "duecheck", "hourgate"})
                command += " && cp -p " + shell_quote(bin + "/" + tool) + " " + shell_quote(own + "/bin");
            ASSERT_EQ(run_shell(command).status, 0) << command;
        }
        script = own + "/news-maintenance.sh";
        bin = own + "/bin";
    }

    // Puts before the tools an artindex that stands in for a rebuild taking
    // as long as the test wants. Like artindex it makes history.lck and
    // writes a part of the history; then it writes the process id of the
    // script that started it into dir/started and waits, at most 60 seconds,
    // for dir/go, on which it finishes the history with one line and
    // releases the lock.
    void slow_rebuild()
    {
        path_first = dir / "slow";
        const std::string stand_in = path_first + "/artindex";
        write_file(stand_in, "#!/bin/sh\n"
                             ": >\"$2/history.lck\"\n"
                             "printf '<c1@example.org>\\r\\n<c2@exa' >\"$2/history\"\n"
                             "echo $PPID >" + shell_quote(dir / "started.new") + "\n"
                             "echo $$ >" + shell_quote(dir / "rebuild.pid") + "\n"
                             "mv " + shell_quote(dir / "started.new") + " " + shell_quote(dir / "started") + "\n"
                             "i=0\n"
                             "while [ ! -e " + shell_quote(dir / "go") + " ] && [ $i -lt 1200 ]; do\n"
                             "    sleep 0.05\n"
                             "    i=$((i + 1))\n"
                             "done\n"
                             "printf '<c1@example.org>\\r\\n' >\"$2/history\"\n"
                             "rm -f \"$2/history.lck\"\n");
        ASSERT_EQ(chmod(stand_in.c_str(), 0755), 0);
    }

    // Waits for the stand-in of slow_rebuild to start; returns the process id
    // of the script that started it, or 0 after 60 seconds.
    pid_t rebuild_started() const
    {
        for (int i = 0; i < 6000; ++i) {
            if (exists(dir / "started"))
                return static_cast<pid_t>(std::stol(read_file(dir / "started")));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    // Holds the kernel lock of history.lck, as a rebuild at work does; *fd
    // stays open on it until the test closes it.
    void hold_history_lock(int* fd) const
    {
        write_file(lock, "");
        *fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(*fd, 0);
        ASSERT_EQ(flock(*fd, LOCK_EX | LOCK_NB), 0);
    }

    // Whether a process other than the script's holds its lock.
    bool mutex_free() const
    {
        int fd = open(mutex.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }

    std::string history() const { return exists(history_file) ? read_file(history_file) : "(none)"; }
    std::string old_history() const { return exists(history_old) ? read_file(history_old) : "(none)"; }
    std::string stamp_bytes() const { return exists(stamp) ? read_file(stamp) : "(none)"; }
    bool tmp_empty() const { return run_shell("[ -z \"$(ls -A " + shell_quote(tmp) + ")\" ]").status == 0; }

    // What the script says at each step.
    std::string inside(const std::string& w = window) const { return said("hourgate " + w + ": inside the window"); }
    std::string outside() const { return said(std::string("hourgate ") + window + ": outside the window, nothing to do"); }
    std::string due(const std::string& file, const std::string& units = "hours") const
    {
        return said("duecheck " + file + " 20 " + units + ": due");
    }
    std::string not_due(const std::string& last) const
    {
        return said("duecheck " + stamp + " 20 hours: not due (last due " + last + "), nothing to do");
    }
    std::string no_lock(const std::string& in) const { return said("no " + in + "/history.lck: nothing to sweep"); }
    std::string deleting() const { return "UNJAMMER: deleting '" + lock + "'\n"; }
    std::string held() const { return said(mutex + " is held: another run is at work on " + news + ", nothing to do"); }
    std::string rebuild_running() const { return said(lock + " is held: a rebuild is running, nothing to do"); }
    std::string left_lock() const
    {
        return said(lock + " was left by a rebuild cut short: " + history_file + " may be incomplete; sweeping " + news + " and rebuilding it now");
    }
    std::string rebuilt(int lines) const
    {
        return said("artindex " + spool + " " + news + ": history rebuilt, " + std::to_string(lines) + " lines");
    }
    std::string unstamped() const { return said(stamp + " removed: the next run inside the window tries again"); }
};

TEST_P(NewsMaintenance, RebuildsOnceAnIntervalInsideTheWindow)
{
    const std::string first_stamp = "1797732000\r\nSun Dec 20 02:00:00 2026\r\n";

    ProcessResult early = run_at("2026-12-20 01:59:59");
    EXPECT_EQ(early.status, 0);
    EXPECT_EQ(early.out, outside());
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(stamp_bytes(), "(none)") << "outside the window duecheck must not be asked";
    EXPECT_EQ(history(), "(none)");

    ProcessResult first = run_at("2026-12-20 02:00:00");
    EXPECT_FALSE(first.crashed());
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, inside() + due(stamp) + no_lock(news) + rebuilt(5));
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(stamp_bytes(), first_stamp);
    EXPECT_EQ(history_lines(history()), full_history);
    EXPECT_FALSE(exists(lock));
    EXPECT_FALSE(exists(history_old)) << "there was no history to keep";

    // A new article shows whether a later run rebuilt.
    write_file(spool + "/rec/arts/2.txt", "Message-ID: <r2@example.com>\r\n");
    const std::string first_history = history();

    ProcessResult within = run_at("2026-12-20 04:59:59");
    EXPECT_EQ(within.status, 0);
    EXPECT_EQ(within.out, inside() + not_due("Sun Dec 20 02:00:00 2026"));
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(history(), first_history);

    for (const char* when : {"2026-12-20 05:00:00", "2026-12-20 23:00:00"}) {
        ProcessResult later = run_at(when);
        EXPECT_EQ(later.status, 0) << when;
        EXPECT_EQ(later.out, outside()) << when;
        EXPECT_EQ(errors(), "") << when;
    }
    EXPECT_EQ(stamp_bytes(), first_stamp) << "past the interval but outside the window: the stamp must stay";
    EXPECT_EQ(history(), first_history);

    ProcessResult next = run_at("2026-12-21 02:00:00");
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out, inside() + due(stamp) + no_lock(news) + rebuilt(6));
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(stamp_bytes(), "1797818400\r\nMon Dec 21 02:00:00 2026\r\n");
    std::vector<std::string> grown = full_history;
    grown.push_back("<r2@example.com>");
    std::sort(grown.begin(), grown.end());
    EXPECT_EQ(history_lines(history()), grown);
    EXPECT_EQ(old_history(), first_history) << "the history before the rebuild is kept";
    EXPECT_TRUE(tmp_empty());
}

TEST_P(NewsMaintenance, ClearsTheLockOfARebuildCutShortAndNoOther)
{
    write_file(lock, "");
    write_file(history_file, "<c1@example.org>\r\n<c2@exa");
    write_file(history_old, "<c1@example.org>\r\n<c2@example.org>\r\n");
    write_file(spool + "/comp/lang/c/inn.lck", "");

    ProcessResult r = run_at("2026-12-20 02:30:00");
    EXPECT_FALSE(r.crashed());
    EXPECT_EQ(r.status, 1) << "the left lock is the run's one notice";
    EXPECT_EQ(r.out, inside() + due(stamp) + deleting() + rebuilt(5));
    EXPECT_EQ(errors(), left_lock());
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(history_lines(history()), full_history);
    EXPECT_EQ(old_history(), "<c1@example.org>\r\n<c2@example.org>\r\n")
        << "the history a rebuild cut short left is no previous history to keep";
    EXPECT_TRUE(exists(spool + "/comp/lang/c/inn.lck")) << "only the news directory is swept";
    EXPECT_TRUE(exists(mutex)) << "the script's own lock is no lock of the spool tools";
}

// Statuses 2 and 3, and the "can't update" and "locked" answers, are
// reported and never taken for a "yes"; a stamp this run wrote goes with a
// failure, so that the next run inside the window tries again.
TEST_P(NewsMaintenance, ReportsWhatEachToolRefused)
{
    const std::string gone = news + "/gone";
    const std::string stamp_dir = news + "/stamp.d";
    const std::string artindex = "artindex " + spool + " " + news;
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::function<void()> prepare;
        std::string out;
        std::string err;
        bool rebuilt;
        int status = 1;
    };
    const Case cases[] = {
        {"a window hourgate cannot read",
         {"-w", "8:00"},
         [] {},
         "",
         "HOURGATE: invalid syntax in time range... should be hh:mm-hh:mm\n" +
             said("hourgate 8:00 failed with status 3: give the window as HH:MM-HH:MM (WINDOW, or -w), as in -w "
                  "02:00-05:00"),
         false, 2},
        {"a history file that cannot be opened",
         {},
         [&] { make_dirs(history_file); },
         inside() + due(stamp) + no_lock(news),
         "ARTINDEX: Could not open history file '" + history_file + "'\n" +
             said(artindex + ": the history was not rebuilt, for the reason above: " + history_file + " is untouched") +
             unstamped(),
         false},
        {"a mistyped spool directory",
         {"-s", spool + "x"},
         [] {},
         inside() + due(stamp) + no_lock(news),
         "ARTINDEX: Could not open spool directory '" + spool + "x'\n" +
             said("artindex " + spool + "x " + news + ": the history was not rebuilt: the spool directory " + spool +
                  "x does not exist (a mistyped SPOOL_DIR, or its disk not mounted?): " + history_file + " is untouched") +
             unstamped(),
         false},
        // No rebuild makes these, and no sweep deletes them: named, and left
        // with the stamp to a person.
        {"a lock that is a directory",
         {},
         [&] { make_dirs(lock); },
         inside(),
         said(lock + " is a directory, not a lock that a rebuild makes: no rebuild can run until it is gone; remove it "
                     "by hand (rm -r -- " + lock + ")"),
         false},
        {"a lock that is a FIFO, which the test for a holder must not wait on",
         {},
         [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); },
         inside(),
         said(lock + " is a FIFO, not a lock that a rebuild makes: no rebuild can run until it is gone; remove it "
                     "by hand (rm -r -- " + lock + ")"),
         false},
        {"a lock that is a symbolic link",
         {},
         [&] { ASSERT_EQ(symlink("elsewhere", lock.c_str()), 0); },
         inside(),
         said(lock + " is a symbolic link, not a lock that a rebuild makes: no rebuild can run until it is gone; "
                     "remove it by hand (rm -r -- " + lock + ")"),
         false},
        {"a stamp file that cannot be written",
         {"-f", stamp_dir},
         [&] { make_dirs(stamp_dir); },
         inside() + due(stamp_dir) + no_lock(news) + rebuilt(5),
         "DUECHECK: can't update '" + stamp_dir + "'\n" +
             said(stamp_dir + " cannot be written (N KB free on the file system of " + news + ") (owned by root after "
                              "a run by hand?): give it to the user the job runs as (chown) or remove it; until then "
                              "every run inside the window rebuilds"),
         true},
    };
    for (const Case& c : cases) {
        run_shell("rm -rf " + shell_quote(news));
        make_dirs(news);
        c.prepare();
        ProcessResult r = run_at("2026-12-20 02:30:00", c.options);
        EXPECT_FALSE(r.crashed()) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(without_figures(errors()), c.err) << c.what;
        EXPECT_FALSE(exists(stamp)) << c.what;
        if (c.rebuilt)
            EXPECT_EQ(history_lines(history()), full_history) << c.what;
        else
            EXPECT_FALSE(regular_file(history_file)) << c.what;
        EXPECT_FALSE(regular_file(lock)) << c.what << ": a lock file was left behind";
        EXPECT_TRUE(tmp_empty()) << c.what;
    }
}

// A rebuild that passed over articles is no whole history: told, and
// history.old is kept through the next night's copy; the marker kept on
// purpose does not make the job due before the interval. The retries of
// the night are silent, status 1, until a whole rebuild says it recovered.
TEST_P(NewsMaintenance, ReportsArticlesPassedOver)
{
    write_file(history_file, "<previous@example.org>\r\n");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(history_file.c_str(), 65534, 65534), 0) << "the job's user's history";
    }
    std::string unreadable = spool + "/comp/lang/c/2.txt";
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    ProcessResult r = run_at("2026-12-20 02:30:00", {}, true);
    EXPECT_FALSE(r.crashed());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, inside() + due(stamp) + no_lock(news) + rebuilt(4));
    EXPECT_EQ(errors(), "ARTINDEX: Could not open '" + unreadable + "'\n" +
                            said("artindex passed over the articles and directories above: " + history_file +
                                 " lacks them, and " + history_old + " is kept until a rebuild is whole"));
    std::vector<std::string> rest = full_history;
    rest.erase(std::find(rest.begin(), rest.end(), "<c2@example.org>"));
    EXPECT_EQ(history_lines(history()), rest);
    EXPECT_EQ(read_file(news + "/history.unfinished"), "partial\n");
    EXPECT_TRUE(exists(stamp)) << "tried again the next night, not at every run";

    for (const char* when : {"2026-12-20 02:40:00", "2026-12-20 09:00:00"}) {
        ProcessResult again = run_at(when, {}, true);
        EXPECT_EQ(again.status, 1) << when << ": the fault is not mended";
        EXPECT_EQ(errors(), "") << when << ": told once a night";
    }
    ProcessResult next_night = run_at("2026-12-21 02:30:00", {}, true);
    EXPECT_EQ(next_night.status, 1);
    EXPECT_NE(errors().find("passed over"), std::string::npos) << "told again the next night: " << errors();
    EXPECT_EQ(old_history(), "<previous@example.org>\r\n") << "a history that missed articles replaced history.old";

    ASSERT_EQ(chmod(unreadable.c_str(), 0644), 0);
    ProcessResult mended = run_at("2026-12-22 02:30:00", {}, true);
    EXPECT_EQ(mended.status, 0);
    EXPECT_EQ(errors(), said("recovered: " + history_file + " is whole again, after the faults told before"));
    EXPECT_EQ(history_lines(history()), full_history);
    EXPECT_EQ(old_history(), "<previous@example.org>\r\n");
    EXPECT_FALSE(exists(news + "/history.unfinished"));
    ProcessResult quiet = run_at("2026-12-22 09:00:00", {}, true);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(errors(), "") << "the recovery is told once";
}

// An unmounted spool (its mount point empty) and one whose articles are not
// *.txt both give an empty history: told, and the previous one copied back
// into the same file.
TEST_P(NewsMaintenance, AnEmptiedHistoryIsTold)
{
    for (const char* what : {"an empty mount point", "articles not named *.txt"}) {
        run_shell("rm -rf " + shell_quote(news) + " " + shell_quote(spool));
        make_dirs(news);
        const std::string before = "<old1@example.org>\r\n<old2@example.org>\r\n";
        write_file(history_file, before);
        ASSERT_EQ(link(history_file.c_str(), (dir / "history.link").c_str()), 0);
        struct stat was;
        ASSERT_EQ(stat(history_file.c_str(), &was), 0);
        if (std::string(what) == "articles not named *.txt")
            write_file(spool + "/comp/lang/c/1", "Message-ID: <c1@example.org>\r\n");
        else
            make_dirs(spool);
        ProcessResult r = run_at("2026-12-20 02:30:00");
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, inside() + due(stamp) + no_lock(news) + rebuilt(0)) << what;
        EXPECT_EQ(errors(), said(spool + " held no articles: " + history_file + " was empty, where " + history_old +
                                 " holds 2 lines (is the spool mounted?): " + history_old + " copied back into " +
                                 history_file + "; if the spool really shrank, remove " + history_old +
                                 " or raise SHRINK_PERCENT in the configuration file"))
            << what;
        EXPECT_EQ(history(), before) << what;
        EXPECT_EQ(old_history(), before) << what;
        struct stat is;
        ASSERT_EQ(stat(history_file.c_str(), &is), 0);
        EXPECT_EQ(is.st_ino, was.st_ino) << what << ": copied back into the same file";
        EXPECT_EQ(is.st_nlink, 2u) << what;
        EXPECT_FALSE(exists(lock)) << what;
        EXPECT_EQ(read_file(news + "/history.unfinished"), "restored\n")
            << what << ": the history is whole again, and not made history.old afresh";
        EXPECT_TRUE(exists(stamp)) << what << ": tried again the next night";
        remove((dir / "history.link").c_str());
    }
}

// The spool left unmounted two nights running: each night tells it, once,
// and the history of the last good night stays in place and in
// history.old, however many nights go by. The retries between are silent,
// status 1, so that a service stays failed until the spool is back.
TEST_P(NewsMaintenance, AnUnmountedSpoolIsToldEveryNightAndKeepsTheOldHistory)
{
    ASSERT_EQ(run_at("2026-12-19 02:30:00").status, 0) << errors();
    const std::string good = history();
    run_shell("rm -rf " + shell_quote(spool));
    make_dirs(spool);
    const std::string told = said(spool + " held no articles: " + history_file + " was empty, where " + history_old +
                                  " holds 5 lines (is the spool mounted?): " + history_old + " copied back into " +
                                  history_file + "; if the spool really shrank, remove " + history_old +
                                  " or raise SHRINK_PERCENT in the configuration file");
    const std::pair<const char*, const char*> nights[] = {{"2026-12-20 02:30:00", "2026-12-20 02:40:00"},
                                                          {"2026-12-21 02:30:00", "2026-12-21 02:40:00"}};
    for (const auto& [night, ten_minutes_on] : nights) {
        ProcessResult r = run_at(night);
        EXPECT_EQ(r.status, 1) << night;
        EXPECT_EQ(r.out, inside() + due(stamp) + no_lock(news) + rebuilt(0)) << night;
        EXPECT_EQ(errors(), told) << night;
        EXPECT_EQ(history(), good) << night;
        EXPECT_EQ(old_history(), good) << night;
        EXPECT_EQ(run_at(ten_minutes_on).status, 1) << night;
        EXPECT_EQ(errors(), "") << night;
    }

    // Mounted again: rebuilt, told as recovered, and the next night keeps
    // that one.
    run_shell("rm -rf " + shell_quote(spool));
    SetUp();
    ProcessResult mounted = run_at("2026-12-22 02:30:00");
    EXPECT_EQ(mounted.status, 0) << errors();
    EXPECT_EQ(errors(), said("recovered: " + history_file + " is whole again, after the faults told before"));
    EXPECT_EQ(old_history(), good);
    EXPECT_FALSE(exists(news + "/history.unfinished"));
    ASSERT_EQ(run_at("2026-12-23 02:30:00").status, 0) << errors();
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(history_lines(old_history()), full_history);
    EXPECT_EQ(history_lines(history()), full_history);
}

// A file system of its own, small enough to fill. Unmounted when the test
// ends, before the fixture's directory goes.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& at, const char* size) : at_(at)
    {
        make_dirs(at);
        mounted_ = run_shell("mount -t tmpfs -o size=" + std::string(size) + " tmpfs " + shell_quote(at) +
                             " 2>/dev/null").status == 0;
    }
    ~SmallFileSystem()
    {
        if (mounted_)
            run_shell("umount " + shell_quote(at_));
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string at_;
    bool mounted_ = false;
};

std::string many_ids(const char* tag, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "<" + std::to_string(i) + "." + tag + "-some-padding-to-fill-the-disk@example.org>\r\n";
    return text;
}

// A full disk: the copy of the history fails, and the history stays; or the
// copy fits and the rewrite does not, and the previous history is in
// history.old. Either way the stamp goes, for a retry at the next run,
// told once with the free space; room again, the job says it recovered.
TEST_P(NewsMaintenance, AFullDiskIsToldAndRetried)
{
    SmallFileSystem disk(news, "64k");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root, outside a container that forbids it)";
    const std::string free_space = " (N KB free on the file system of " + news + ")";

    // 1000 lines of 60 bytes: 60 KB, twice that does not fit.
    const std::string big = many_ids("old", 1000);
    write_file(history_file, big);
    write_file(history_old, "<previous@example.org>\r\n");
    ProcessResult copy = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(copy.status, 1);
    EXPECT_EQ(copy.out, inside() + due(stamp) + no_lock(news));
    EXPECT_EQ(without_figures(errors()),
              said("cannot copy " + history_file + " to " + history_old + ": writing " + history_old + ".new in " + news +
                   " failed (No space left on device)" + free_space + ": the history was not rebuilt and is as it "
                   "was, and so is " + history_old) +
                  unstamped());
    EXPECT_EQ(history(), big);
    EXPECT_EQ(old_history(), "<previous@example.org>\r\n") << "a part of a copy is no previous history";
    EXPECT_FALSE(exists(history_old + ".new"));
    EXPECT_FALSE(exists(stamp));

    // 20 KB now, a copy fits, and a rebuild of 120 KB does not.
    const std::string small = many_ids("old", 300);
    write_file(history_file, small);
    write_file(spool + "/comp/lang/c/4.txt", "Subject: many\r\n\r\n" + [] {
        std::string body;
        for (const std::string& id : history_lines(many_ids("new", 2000)))
            body += "Message-ID: " + id + "\r\n";
        return body;
    }());
    ProcessResult rewrite = run_at("2026-12-20 02:40:00");
    EXPECT_EQ(rewrite.status, 1);
    EXPECT_EQ(rewrite.out, inside() + due(stamp) + no_lock(news));
    EXPECT_EQ(without_figures(errors()),
              "ARTINDEX: Could not write history file '" + history_file + "'\n" +
                  said("artindex " + spool + " " + news + " failed with status 3" + free_space + ": " + history_file +
                       " was left with 0 lines, where " + history_old + " holds 300: " + history_old +
                       " copied back into " + history_file) +
                  unstamped());
    EXPECT_EQ(old_history(), small);
    EXPECT_EQ(history(), small) << "a failed rebuild that emptied the history is put back";
    EXPECT_EQ(read_file(news + "/history.unfinished"), "failed\n") << "retried inside the window";
    EXPECT_FALSE(exists(stamp));
    EXPECT_FALSE(exists(lock));
    ProcessResult retried = run_at("2026-12-20 02:45:00");
    EXPECT_EQ(retried.status, 1);
    EXPECT_EQ(retried.out, inside() + due(stamp) + no_lock(news)) << "retried at the next run";
    EXPECT_EQ(errors(), "") << "told once a night";

    // Room again: the next run rebuilds, and the part of a history that the
    // failed one left is no previous history to keep. The spool holds far
    // fewer articles than history.old: accepted with SHRINK_PERCENT.
    ASSERT_EQ(remove((spool + "/comp/lang/c/4.txt").c_str()), 0);
    const std::string config = dir / "spool-tools";
    write_config(config, "SHRINK_PERCENT=100\n");
    ProcessResult mended = run_script("2026-12-20 02:50:00", {"-c", config, "-s", spool, "-n", news, "-w", window});
    EXPECT_EQ(mended.status, 0) << errors();
    EXPECT_EQ(mended.out, inside() + due(stamp) + no_lock(news) + rebuilt(5));
    EXPECT_EQ(errors(), said("recovered: " + history_file + " is whole again, after the faults told before"));
    EXPECT_EQ(history_lines(history()), full_history);
    EXPECT_EQ(old_history(), small);
    EXPECT_FALSE(exists(news + "/history.unfinished"));
}

// A news directory whose file system is full before the run: the stamp
// cannot be made, which is told as a full disk, with its free space; the
// list of faults told cannot be written afresh but is written over in
// place, so the next run keeps them silent.
TEST_P(NewsMaintenance, AFullDiskIsToldOnceANightAllTheSame)
{
    SmallFileSystem disk(news, "256k");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root, outside a container that forbids it)";
    ASSERT_EQ(run_at("2026-12-19 02:30:00").status, 0) << errors();
    ASSERT_EQ(remove(stamp.c_str()), 0);
    run_shell("dd if=/dev/zero of=" + shell_quote(news + "/filler") + " bs=4k 2>/dev/null");
    const std::string free_space = " (N KB free on the file system of " + news + ")";
    ProcessResult r = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(r.status, 1);
    const std::string err = without_figures(errors());
    EXPECT_NE(err.find(said(stamp + " cannot be written (N KB free on the file system of " + news +
                            "): the file system is full: make room on it; until then every run inside the window "
                            "rebuilds")),
              std::string::npos)
        << errors();
    EXPECT_EQ(err.find("owned by root"), std::string::npos) << errors();
    EXPECT_NE(err.find("cannot copy " + history_file + " to " + history_old), std::string::npos) << errors();
    ProcessResult again = run_at("2026-12-20 02:40:00");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(errors(), "") << "told once a night, the disk still full";

    ASSERT_EQ(remove((news + "/filler").c_str()), 0);
    ProcessResult room = run_at("2026-12-20 02:50:00");
    EXPECT_EQ(room.status, 0) << errors();
    EXPECT_EQ(errors(), said("recovered: " + history_file + " is whole again, after the faults told before"));
}

// A rebuild that fails or falls short part way, played by a stand-in
// artindex, is judged by what it left in the history file, not by what it
// said; history.old is replaced only by a whole history, and one incident
// is one notice.
TEST_P(NewsMaintenance, WhatARebuildLeftIsJudgedByTheFile)
{
    const std::string real = tool_path("artindex");
    // As many lines as the spool's history, and ten: the spool without a
    // subtree.
    const std::string good = "<a@example.org>\r\n<b@example.org>\r\n<c@example.org>\r\n<d@example.org>\r\n"
                             "<e@example.org>\r\n";
    const std::string ten = good + "<f@example.org>\r\n<g@example.org>\r\n<h@example.org>\r\n<i@example.org>\r\n"
                                   "<j@example.org>\r\n";
    const std::string artindex = "artindex " + spool + " " + news;
    const std::string recovered = said("recovered: " + history_file + " is whole again, after the faults told before");
    struct Case {
        const char* what;
        std::string stand_in;  // the body of the stand-in; empty for the real tool
        int status;
        std::string err;
        std::string marker;   // what the marker holds after, or "(none)"
        std::string history;  // the history after, or "(rebuilt)"
        bool stamp;
        std::string next_err;  // of the next run, ten minutes on: a fault told once and then mended
                               // has no recovery line
        int next_status;
        std::string before = "";  // the history before, when not good
    };
    const Case cases[] = {
        {"out of memory part way",
         "printf '<a@example.org>\\r\\n' >\"$2/history\"\necho 'ARTINDEX: Out of memory'\nexit 3\n", 1,
         "ARTINDEX: Out of memory\n" +
             said(artindex + " failed with status 3: " + history_file + " was left with 1 lines, where " + history_old +
                  " holds 5: " + history_old + " copied back into " + history_file) +
             unstamped(),
         "failed\n", good, false, "", 0},
        {"failed part way, not shrunk past the limit",
         "cat \"$2/history.old\" >\"$2/history\"\nprintf '<f@exa' >>\"$2/history\"\nexit 3\n", 1,
         said(artindex + " failed with status 3: " + history_file + " is incomplete; " + history_old +
              " holds the previous one") +
             unstamped(),
         "failed\n", good + "<f@exa", false, "", 0},
        {"out of memory before a write", "echo 'ARTINDEX: Out of memory'\nexit 3\n", 1,
         "ARTINDEX: Out of memory\n" + said(artindex + " failed with status 3: " + history_file + " is untouched") +
             unstamped(),
         "(none)", good, false, "", 0},
        {"killed, as by the OOM killer",
         ": >\"$2/history.lck\"\nprintf '<a@exa' >\"$2/history\"\nkill -KILL $$\n", 1,
         said(artindex + " was ended by signal 9: " + history_file + " was left with 0 lines, where " + history_old +
              " holds 5: " + history_old + " copied back into " + history_file + "; " + lock + " removed") +
             unstamped(),
         "failed\n", good, false, "", 0},
        {"killed before it touched the history",
         ": >\"$2/history.lck\"\nkill -KILL $$\n", 1,
         said(artindex + " was ended by signal 9: " + history_file + " is untouched; " + lock + " removed") +
             unstamped(),
         "(none)", good, false, "", 0},
        {"a subtree of the spool missing", "", 1,
         said(history_file + " shrank from 10 lines (" + history_old + ") to 5, by more than SHRINK_PERCENT=10% (a "
              "subtree of the spool not mounted?): " + history_old + " copied back into " + history_file +
              "; if the spool really shrank, remove " + history_old + " or raise SHRINK_PERCENT in the configuration file"),
         "restored\n", ten, true, "", 1, ten},
        {"a lock that artindex could not delete",
         shell_quote(real) + " \"$@\" || exit\n: >\"$2/history.lck\"\necho \"ARTINDEX: Could not delete lock file '$2/history.lck'\"\n",
         1,
         "ARTINDEX: Could not delete lock file '" + lock + "'\n" +
             said("artindex rebuilt " + history_file + " whole but could not delete its lock " + lock +
                  ": the next run sweeps it; if it stays, remove it by hand (rm -- " + lock + ") when no rebuild runs"),
         "(none)", "(rebuilt)", true, "", 1},
    };
    for (const Case& c : cases) {
        run_shell("rm -rf " + shell_quote(news) + " " + shell_quote(dir / "stand-in"));
        make_dirs(news);
        const std::string before = c.before.empty() ? good : c.before;
        write_file(history_file, before);
        path_first.clear();
        if (!c.stand_in.empty()) {
            path_first = dir / "stand-in";
            write_file(path_first + "/artindex", "#!/bin/sh\n" + c.stand_in);
            ASSERT_EQ(chmod((path_first + "/artindex").c_str(), 0755), 0);
        }
        ProcessResult r = run_at("2026-12-20 02:30:00");
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_EQ(errors(), c.err) << c.what;
        EXPECT_EQ(exists(news + "/history.unfinished") ? read_file(news + "/history.unfinished") : "(none)", c.marker)
            << c.what;
        if (c.history == "(rebuilt)") {
            EXPECT_EQ(history_lines(history()), full_history) << c.what;
        } else {
            EXPECT_EQ(history(), c.history) << c.what;
        }
        EXPECT_EQ(old_history(), before) << c.what;
        EXPECT_EQ(exists(stamp), c.stamp) << c.what;

        path_first.clear();
        ProcessResult next = run_at("2026-12-20 02:40:00");
        EXPECT_EQ(next.status, c.next_status) << c.what << ": the next run\n" << next.out;
        EXPECT_EQ(errors(), c.next_err) << c.what << ": the next run";
        EXPECT_EQ(old_history(), before) << c.what << ": the next run";
    }

    // The lock that artindex could not delete is swept by the next due run,
    // as the same incident, told already.
    ProcessResult swept = run_at("2026-12-21 02:30:00");
    EXPECT_EQ(swept.status, 0);
    EXPECT_EQ(errors(), recovered);
    EXPECT_FALSE(exists(lock));
}

// A history that shrank outside the job (a rebuild by hand while a subtree
// was not mounted) does not replace history.old; the rebuild that follows
// shrinks as much, and history.old is put back. Each way the notice gives
// to accept a spool that really shrank works, and stays accepted.
TEST_P(NewsMaintenance, AShrunkHistoryNeverReplacesHistoryOld)
{
    const std::string config = dir / "spool-tools";
    // The spool without comp/: two lines of five.
    const std::vector<std::string> without_comp{"<r1@example.com>", "<x7@example.net>"};
    const std::string shrank_too = said(
        history_file + " shrank from 5 lines (" + history_old + ") to 2, by more than SHRINK_PERCENT=10% (a subtree "
        "of the spool not mounted?): " + history_old + " copied back into " + history_file + "; if the spool really "
        "shrank, remove " + history_old + " or raise SHRINK_PERCENT in " + config + "; " + history_file +
        " had shrunk so before this run too");
    const std::string shrank = said(
        history_file + " shrank from 5 lines (" + history_old + ") to 2, by more than SHRINK_PERCENT=10% (a subtree "
        "of the spool not mounted?): " + history_old + " copied back into " + history_file + "; if the spool really "
        "shrank, remove " + history_old + " or raise SHRINK_PERCENT in " + config);
    for (const char* accept : {"remove history.old", "raise SHRINK_PERCENT"}) {
        run_shell("rm -rf " + shell_quote(news) + " " + shell_quote(spool) + " " + shell_quote(dir / "comp.off"));
        SetUp();
        write_config(config, "SHRINK_PERCENT=10\n");
        auto run = [&](const char* when) {
            return run_script(when, {"-c", config, "-s", spool, "-n", news, "-w", window});
        };
        ASSERT_EQ(run("2026-12-19 02:30:00").status, 0) << errors();
        ASSERT_EQ(run("2026-12-20 02:30:00").status, 0) << errors();
        ASSERT_EQ(history_lines(old_history()), full_history);

        ASSERT_EQ(rename((spool + "/comp").c_str(), (dir / "comp.off").c_str()), 0);
        ASSERT_EQ(run_process({tool_path("artindex"), spool, news}).status, 0);
        ASSERT_EQ(remove(stamp.c_str()), 0);
        ProcessResult r = run("2026-12-20 02:40:00");
        EXPECT_EQ(r.status, 1) << accept;
        EXPECT_EQ(errors(), shrank_too) << accept;
        EXPECT_EQ(history_lines(history()), full_history) << accept;
        EXPECT_EQ(history_lines(old_history()), full_history) << accept << ": never the shrunk history";
        EXPECT_EQ(run("2026-12-20 02:50:00").status, 1) << accept;
        EXPECT_EQ(errors(), "") << accept << ": told once a night";

        // The next night finds the same, tells it again, and keeps the
        // history in place.
        r = run("2026-12-21 02:30:00");
        EXPECT_EQ(r.status, 1) << accept;
        EXPECT_EQ(errors(), shrank) << accept;
        EXPECT_EQ(history_lines(history()), full_history) << accept;
        EXPECT_EQ(history_lines(old_history()), full_history) << accept;

        // Accepted as the notice says: the next rebuild stands, and the
        // night after makes it history.old.
        if (std::string(accept) == "remove history.old")
            ASSERT_EQ(remove(history_old.c_str()), 0);
        else
            write_config(config, "SHRINK_PERCENT=70\n");
        r = run("2026-12-22 02:30:00");
        EXPECT_EQ(r.status, 0) << accept << ": " << errors();
        EXPECT_EQ(errors(), said("recovered: " + history_file + " is whole again, after the faults told before")) << accept;
        EXPECT_EQ(history_lines(history()), without_comp) << accept;
        EXPECT_FALSE(exists(news + "/history.unfinished")) << accept;
        r = run("2026-12-23 02:30:00");
        EXPECT_EQ(r.status, 0) << accept << ": " << errors();
        EXPECT_EQ(errors(), "") << accept;
        EXPECT_EQ(history_lines(history()), without_comp) << accept;
        EXPECT_EQ(history_lines(old_history()), without_comp) << accept;
    }
}

// A signal while history.old is copied back: the lock the job made goes,
// the marker says the history is not whole, and one notice says so.
TEST_P(NewsMaintenance, SignalDuringTheCopyBackLeavesNoLockAndSaysSo)
{
    std::signal(SIGTERM, SIG_DFL);
    // The clock left running: the signal goes to the shell itself.
    const std::vector<std::string> args{"-c", "/dev/null", "-s", spool, "-n", news, "-w", "00:00-00:00"};
    ASSERT_EQ(run_script(nullptr, args).status, 0) << errors();
    ASSERT_EQ(remove(stamp.c_str()), 0);
    const std::string good = history();
    run_shell("rm -rf " + shell_quote(spool));
    make_dirs(spool);
    // A cat that, copying history.old back, says so and waits for dir/go.
    path_first = dir / "slow-cat";
    write_file(path_first + "/cat", "#!/bin/sh\n"
                                    "case \"$*\" in *history.old) : >" + shell_quote(dir / "started") + "\n"
                                    "    i=0; while [ ! -e " + shell_quote(dir / "go") + " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done ;;\n"
                                    "esac\nexec /bin/cat \"$@\"\n");
    ASSERT_EQ(chmod((path_first + "/cat").c_str(), 0755), 0);
    auto run = std::async(std::launch::async, [&] { return run_script(nullptr, args); });
    for (int i = 0; i < 6000 && !exists(dir / "started"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists(dir / "started"));
    EXPECT_TRUE(exists(lock)) << "held while it copies";
    pid_t script = static_cast<pid_t>(std::stol(read_file(dir / "script.pid")));
    EXPECT_TRUE(signal_own_child(script, SIGTERM));
    write_file(dir / "go", "");
    ProcessResult r = run.get();
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(errors(), said("cut short by SIGTERM while " + history_old + " was being copied back into " + history_file +
                             ": " + history_file + " is incomplete, and " + history_old + " is kept") +
                            unstamped());
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(read_file(news + "/history.unfinished"), "failed\n");
    EXPECT_EQ(old_history(), good);

    // The next run, the spool still empty, puts history.old back, with no
    // notice of a left lock.
    path_first.clear();
    ProcessResult next = run_script(nullptr, args);
    EXPECT_EQ(next.status, 1);
    EXPECT_EQ(next.out, inside("00:00-00:00") + said("duecheck " + stamp + " 20 hours: due") + no_lock(news) + rebuilt(0));
    EXPECT_EQ(history(), good);
}

// The lock that artindex could not delete is known by its file: another
// lock in its place, with no rebuild holding it, was left by a rebuild cut
// short since, and the history it left does not replace history.old.
TEST_P(NewsMaintenance, OnlyTheLockArtindexCouldNotDeleteIsKnown)
{
    ASSERT_EQ(run_at("2026-12-19 02:30:00").status, 0) << errors();
    const std::string good = history();
    path_first = dir / "stand-in";
    write_file(path_first + "/artindex", shell_quote(tool_path("artindex")) + " \"$@\" || exit\n: >\"$2/history.lck\"\n"
                                         "echo \"ARTINDEX: Could not delete lock file '$2/history.lck'\"\n");
    write_file(path_first + "/artindex", "#!/bin/sh\n" + read_file(path_first + "/artindex"));
    ASSERT_EQ(chmod((path_first + "/artindex").c_str(), 0755), 0);
    ProcessResult r = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(exists(lock));
    path_first.clear();

    // A rebuild since was cut short: its own lock, and a part of a history.
    write_file(lock + ".new", "");
    ASSERT_EQ(rename((lock + ".new").c_str(), lock.c_str()), 0);
    write_file(history_file, "<c1@example.org>\r\n<c2@exa");
    ProcessResult cut = run_at("2026-12-20 02:40:00");
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(errors(), left_lock());
    EXPECT_EQ(old_history(), good) << "the part of a history is no previous one";
    EXPECT_EQ(history_lines(history()), full_history);
}

// The first run that finds no article, with no history before, is told:
// a wrong SPOOL_DIR is likelier than an empty spool.
TEST_P(NewsMaintenance, AFirstRunThatFindsNothingIsTold)
{
    const std::string empty = dir / "empty";
    make_dirs(empty);
    ProcessResult r = run_at("2026-12-20 02:30:00", {"-s", empty});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, inside() + due(stamp) + no_lock(news) +
                         said("artindex " + empty + " " + news + ": history rebuilt, 0 lines"));
    EXPECT_EQ(errors(), said("artindex found no article in " + empty + ": " + history_file +
                             " is empty (a wrong SPOOL_DIR, or the spool's disk not mounted?)"));
    EXPECT_EQ(run_at("2026-12-20 02:40:00", {"-s", empty}).status, 1);
    EXPECT_EQ(errors(), "");
}

// A fault is told on the first run of its night; the retries of that night,
// inside the window and outside it, end with status 1 in silence; the next
// night tells it again; the first good run after says it recovered, once.
// A window across midnight is one night.
TEST_P(NewsMaintenance, EachFaultIsToldOnceANight)
{
    const std::string told = "ARTINDEX: Could not open spool directory '" + spool + "x'\n" +
                             said("artindex " + spool + "x " + news + ": the history was not rebuilt: the spool "
                                  "directory " + spool + "x does not exist (a mistyped SPOOL_DIR, or its disk not "
                                  "mounted?): " + history_file + " is untouched") +
                             unstamped();
    struct Step {
        const char* when;
        const char* window;
        bool mistyped;
        int status;
        bool tells;  // the fault, or the recovery when not mistyped
    };
    const Step steps[] = {
        {"2026-12-20 02:30:00", "02:00-05:00", true, 1, true},
        {"2026-12-20 02:40:00", "02:00-05:00", true, 1, false},
        {"2026-12-20 09:00:00", "02:00-05:00", true, 1, false},
        {"2026-12-21 02:30:00", "02:00-05:00", true, 1, true},
        {"2026-12-21 02:40:00", "02:00-05:00", false, 0, true},
        {"2026-12-21 09:00:00", "02:00-05:00", false, 0, false},
        // Across midnight: 23:30 and 00:30 are the night of the 22nd.
        {"2026-12-22 23:30:00", "23:00-01:00", true, 1, true},
        {"2026-12-23 00:30:00", "23:00-01:00", true, 1, false},
        {"2026-12-23 23:30:00", "23:00-01:00", true, 1, true},
    };
    for (const Step& s : steps) {
        ProcessResult r = run_script(s.when, {"-c", "/dev/null", "-s", s.mistyped ? spool + "x" : spool, "-n", news,
                                              "-w", s.window});
        EXPECT_EQ(r.status, s.status) << s.when;
        std::string expected;
        if (s.tells)
            expected = s.mistyped ? told : said("recovered: " + history_file + " is whole again, after the faults told before");
        EXPECT_EQ(errors(), expected) << s.when;
    }

    // A stamp that cannot be written: every run inside the window rebuilds,
    // and the notice comes once a night all the same.
    run_shell("rm -rf " + shell_quote(news));
    make_dirs(news);
    const std::string stamp_dir = news + "/stamp.d";
    make_dirs(stamp_dir);
    const std::string unwritable = "DUECHECK: can't update '" + stamp_dir + "'\n" +
                                   said(stamp_dir + " cannot be written (N KB free on the file system of " + news +
                                        ") (owned by root after a run by hand?): give it to the user the job runs as "
                                        "(chown) or remove it; until then every run inside the window rebuilds");
    for (const char* when : {"2026-12-24 02:30:00", "2026-12-24 02:40:00", "2026-12-25 02:30:00"}) {
        ProcessResult r = run_at(when, {"-f", stamp_dir});
        EXPECT_EQ(r.status, 1) << when;
        EXPECT_EQ(r.out, inside() + due(stamp_dir) + no_lock(news) + rebuilt(5)) << when;
        EXPECT_EQ(without_figures(errors()), std::string(when).ends_with("02:40:00") ? "" : unwritable) << when;
    }
}

// A window across midnight belongs to the night it opened in, on the night
// after a change to summer time too, which has 23 hours.
TEST_P(NewsMaintenance, ANightAcrossAChangeOfTimeIsTheNightTheWindowOpened)
{
    if (!exists("/usr/share/zoneinfo/Europe/Berlin"))
        GTEST_SKIP() << "no time zone data (tzdata)";
    time_zone = "Europe/Berlin";
    // 00:30 CEST on 30 March 2026, the night after the clocks went forward.
    ProcessResult r = run_at("2026-03-29 22:30:00", {"-w", "23:00-05:00", "-s", spool + "x"});
    EXPECT_EQ(r.status, 1) << r.out << errors();
    const std::string told = read_file(news + "/maintenance.told");
    EXPECT_EQ(told.rfind("2026-03-29 ", 0), 0u) << told;
}

// Root running the job in a news directory that another user owns would
// leave files there that break every later run as that user: refused,
// with the command to use, before anything is written.
TEST_P(NewsMaintenance, RootIsSentToTheOwnerOfTheNewsDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ASSERT_EQ(chown(news.c_str(), 65534, 65534), 0);
    // The command it gives reads back as the words it was given.
    ProcessResult r = run_at("2026-12-20 02:30:00", {"-f", news + "/it's a stamp"});
    EXPECT_NE(errors().find(" '-f' '" + news + "/it'\\''s a stamp'"), std::string::npos) << errors();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(errors().rfind(said("the news directory " + news + " belongs to nobody, not root: run the job as that "
                                  "user, as in runuser -u nobody -- ").substr(0, 60),
                             0),
              0u)
        << errors();
    EXPECT_NE(errors().find("runuser -u nobody -- "), std::string::npos) << errors();
    EXPECT_EQ(run_shell("ls -A " + shell_quote(news)).out, "");
}

// A rebuild that holds its lock for longer than STUCK_HOURS may hang on a
// disk: told once a night with its age and holder, and never swept.
TEST_P(NewsMaintenance, AStuckRebuildIsToldAndLeftAlone)
{
    write_file(history_file, "<c1@example.org>\r\n");
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(hold_history_lock(&fd));
    auto set_age = [&](const char* since) {
        struct timespec times[2] = {{utc(since), 0}, {utc(since), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    };
    set_age("2026-12-20 01:00:00");
    ProcessResult young = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(young.status, 0);
    EXPECT_EQ(young.out, inside() + rebuild_running());
    EXPECT_EQ(errors(), "");

    set_age("2026-12-20 00:00:00");
    ProcessResult stuck = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(stuck.status, 1);
    EXPECT_EQ(stuck.out, inside());
    const std::string err = errors();
    EXPECT_EQ(err.rfind(said(lock + " has been held for 2 hours 30 minutes").substr(0, 40), 0), 0u) << err;
    EXPECT_NE(err.find(": a rebuild that may be stuck (a hung disk?), longer than STUCK_HOURS=2; it is never swept: "
                       "see what that process waits for, and end it (kill) if it is stuck\n"),
              std::string::npos)
        << err;
    if (run_shell("grep -q FLOCK /proc/locks").status == 0) {
        EXPECT_NE(err.find(", by process " + std::to_string(getpid()) + ":"), std::string::npos) << err;
    }
    ProcessResult again = run_at("2026-12-20 02:40:00");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(errors(), "") << "told once a night";
    EXPECT_TRUE(exists(lock));
    EXPECT_EQ(history(), "<c1@example.org>\r\n");
    close(fd);
}

// Relative paths that begin with "-" reach the tools and the commands as
// paths, never as options.
TEST_P(NewsMaintenance, PathsThatBeginWithADashAreNoOptions)
{
    ASSERT_EQ(symlink(spool.c_str(), (dir / "-spool").c_str()), 0);
    make_dirs(dir / "-news");
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\" 2>&1", dir.path()};
    for (const std::string& word : shell())
        argv.push_back(word);
    argv.insert(argv.end(), {NEWS_MAINTENANCE_SCRIPT, "-c", "/dev/null", "-s", "-spool", "-n", "-news", "-w", "00:00-00:00"});
    std::string bin = tool_path("artindex");
    bin.erase(bin.rfind('/'));
    ProcessOptions options;
    options.env = {"PATH=" + bin + ":/usr/bin:/bin", "TMPDIR=" + tmp};
    ProcessResult r = run_process(argv, options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, said("hourgate 00:00-00:00: inside the window") +
                         said("duecheck ./-news/maintenance.stamp 20 hours: due") + no_lock("./-news") +
                         said("artindex ./-spool ./-news: history rebuilt, 5 lines"));
    EXPECT_EQ(history_lines(read_file(dir / "-news/history")), full_history);
}

// What a power cut leaves depends on the order in which the job's files
// reach the disk. Stand-ins for sync, mv and rm before the real ones record
// the calls, and one for artindex what the marker held when it started.
class DurableOrder {
public:
    // Writes the stand-ins into `at`; `sync_body` is the stand-in's own
    // shell text for sync after it recorded its call.
    DurableOrder(const std::string& at, const std::string& log, const std::string& sync_body) : log_(log)
    {
        const std::string record = "printf '%s\\n' \"$(basename \"$0\") $*\" >>" + shell_quote(log) + "\n";
        write_file(at + "/sync", "#!/bin/sh\n" + record + sync_body);
        write_file(at + "/mv", "#!/bin/sh\n" + record + "exec /bin/mv \"$@\"\n");
        write_file(at + "/rm", "#!/bin/sh\n" + record + "exec /bin/rm \"$@\"\n");
        write_file(at + "/artindex", "#!/bin/sh\n"
                                     "printf 'artindex, the marker: %s\\n' \"$(cat \"$2/history.unfinished\" 2>/dev/null)\" >>" +
                                         shell_quote(log) + "\nexec " + shell_quote(tool_path("artindex")) + " \"$@\"\n");
        // cat, when it copies history.old back, tells whether the job holds
        // history.lck meanwhile, as a rebuild would.
        write_file(at + "/cat", "#!/bin/sh\n"
                                "case \"$*\" in *history.old) lock=\"${2%.old}.lck\"\n"
                                "    if [ -f \"$lock\" ] && ! flock -n -s \"$lock\" true; then held=held; else held=free; fi\n"
                                "    printf '%s\\n' \"cat $*, history.lck $held\" >>" + shell_quote(log) + " ;;\n"
                                "esac\nexec /bin/cat \"$@\"\n");
        for (const char* name : {"sync", "mv", "rm", "artindex", "cat"})
            chmod((at + "/" + name).c_str(), 0755);
    }

    // The calls that concern the history, history.old and the marker, in
    // their order, with `news` written as NEWS.
    std::vector<std::string> calls(const std::string& news) const
    {
        std::vector<std::string> kept;
        std::string text = exists(log_) ? read_file(log_) : "";
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            for (std::size_t found; (found = line.find(news)) != std::string::npos;)
                line.replace(found, news.size(), "NEWS");
            bool rm = line.rfind("rm ", 0) == 0;
            if (rm && line != "rm -f -- NEWS/history.unfinished")
                continue;
            if (line.find("maintenance.") != std::string::npos)
                continue;
            kept.push_back(line);
        }
        return kept;
    }

private:
    std::string log_;
};

// history.old is written beside, flushed, renamed, and its directory
// flushed; the marker, its text flushed before its name, is on disk before
// artindex starts; the history is
// flushed before the marker goes, and its removal is flushed too.
TEST_P(NewsMaintenance, PutsItsFilesOnDiskInOrder)
{
    path_first = dir / "order";
    DurableOrder order(path_first, dir / "calls", "exec /bin/sync \"$@\"\n");
    write_file(history_file, "<old@example.org>\r\n");
    ProcessResult r = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(r.status, 0) << errors();
    EXPECT_EQ(errors(), "");
    const std::vector<std::string> expected{
        "sync -- NEWS/history.old.new",
        "mv -f -- NEWS/history.old.new NEWS/history.old",
        "sync -- NEWS",
        "sync -- NEWS/history.unfinished.new",
        "mv -f -- NEWS/history.unfinished.new NEWS/history.unfinished",
        "sync -- NEWS",
        "artindex, the marker: rebuilding",
        "sync -- NEWS/history",
        "rm -f -- NEWS/history.unfinished",
        "sync -- NEWS",
    };
    EXPECT_EQ(order.calls(news), expected);
    EXPECT_EQ(old_history(), "<old@example.org>\r\n");
    EXPECT_FALSE(exists(news + "/history.unfinished"));

    // An emptied history: history.old is copied back under history.lck,
    // and flushed before the marker says it was restored.
    run_shell("rm -rf " + shell_quote(spool) + " " + shell_quote(dir / "calls"));
    make_dirs(spool);
    ProcessResult emptied = run_at("2026-12-21 02:30:00");
    EXPECT_EQ(emptied.status, 1);
    const std::vector<std::string> copied_back{
        "sync -- NEWS/history.old.new",
        "mv -f -- NEWS/history.old.new NEWS/history.old",
        "sync -- NEWS",
        "sync -- NEWS/history.unfinished.new",
        "mv -f -- NEWS/history.unfinished.new NEWS/history.unfinished",
        "sync -- NEWS",
        "artindex, the marker: rebuilding",
        "cat -- NEWS/history.old, history.lck held",
        "sync -- NEWS/history",
        "sync -- NEWS/history.unfinished.new",
        "mv -f -- NEWS/history.unfinished.new NEWS/history.unfinished",
        "sync -- NEWS",
    };
    EXPECT_EQ(order.calls(news), copied_back);
    EXPECT_EQ(history_lines(history()), full_history);
    EXPECT_FALSE(exists(lock));
}

// A sync that takes no file (an old busybox) is found out by trying, and
// the job goes on in silence; one that fails where sync works (EIO) is
// told, and the marker stays, saying the history is not known whole.
TEST_P(NewsMaintenance, AFlushThatFailsIsToldAndKeepsTheMarker)
{
    path_first = dir / "order";
    {
        DurableOrder order(path_first, dir / "calls",
                           "[ $# -eq 0 ] && exit 0\necho 'BusyBox v1.2 multi-call binary.' >&2\necho 'Usage: sync' >&2\nexit 1\n");
        write_file(history_file, "<old@example.org>\r\n");
        ProcessResult r = run_at("2026-12-20 02:30:00");
        EXPECT_EQ(r.status, 0) << errors();
        EXPECT_EQ(errors(), "");
        EXPECT_EQ(r.out, inside() + due(stamp) + no_lock(news) + rebuilt(5));
        EXPECT_FALSE(exists(news + "/history.unfinished"));
        EXPECT_EQ(old_history(), "<old@example.org>\r\n");
    }
    struct Case {
        const char* what;
        std::string failing;  // the path whose flush fails
        std::string err;
        std::string marker;
        std::string history;
    };
    const std::string free_space = " (N KB free on the file system of " + news + ")";
    const Case cases[] = {
        {"the history after the rebuild", history_file,
         "sync: error syncing '" + history_file + "': Input/output error\n" +
             said("cannot flush " + history_file + " to disk" + free_space + ": it may not survive a power cut, so " +
                  news + "/history.unfinished stays and " + history_old + " is kept") +
             unstamped(),
         "failed\n", "(rebuilt)"},
        {"the news directory, for the marker", news,
         "sync: error syncing '" + news + "': Input/output error\n" +
             said("cannot flush " + news + " to disk" + free_space + ": no rebuild until " + news +
                  "/history.unfinished can be kept on disk; the history was not rebuilt and is as it was") +
             unstamped(),
         "failed\n", "<old@example.org>\r\n"},
    };
    for (const Case& c : cases) {
        run_shell("rm -rf " + shell_quote(news) + " " + shell_quote(path_first));
        make_dirs(news);
        write_file(news + "/history.unfinished", "failed\n");
        write_file(history_file, "<old@example.org>\r\n");
        DurableOrder order(path_first, dir / "calls",
                           "for f; do [ \"$f\" != " + shell_quote(c.failing) + " ] || { echo \"sync: error syncing '$f': "
                           "Input/output error\" >&2; exit 1; }; done\nexec /bin/sync \"$@\"\n");
        ProcessResult r = run_at("2026-12-20 02:30:00");
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(without_figures(errors()), c.err) << c.what;
        EXPECT_EQ(exists(news + "/history.unfinished") ? read_file(news + "/history.unfinished") : "(none)", c.marker)
            << c.what;
        if (c.history == "(rebuilt)") {
            EXPECT_EQ(history_lines(history()), full_history) << c.what;
        } else {
            EXPECT_EQ(history(), c.history) << c.what;
        }
        EXPECT_FALSE(exists(stamp)) << c.what << ": retried at the next run";
        EXPECT_EQ(run_at("2026-12-20 02:40:00").status, 1) << c.what;
        EXPECT_EQ(errors(), "") << c.what << ": told once a night";
    }
}

// A marker that still says "rebuilding" was left by a job cut short around
// a rebuild (a power cut, a kill): due inside the window whatever the
// stamp says, told once; one kept on purpose after a partial rebuild waits
// for the interval.
TEST_P(NewsMaintenance, AMarkerLeftByARebuildCutShortMakesTheJobDue)
{
    ASSERT_EQ(run_at("2026-12-20 02:00:00").status, 0) << errors();
    const std::string stamp_then = stamp_bytes();
    write_file(news + "/history.unfinished", "partial\n");
    ProcessResult kept = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(kept.status, 0) << errors();
    EXPECT_EQ(kept.out, inside() + not_due("Sun Dec 20 02:00:00 2026"));

    write_file(news + "/history.unfinished", "rebuilding\n");
    write_file(history_file, "<c1@example.org>\r\n<c2@exa");
    for (const char* when : {"2026-12-20 06:00:00"}) {
        ProcessResult later = run_at(when);
        EXPECT_EQ(later.status, 0) << when;
        EXPECT_EQ(later.out, outside()) << when;
    }
    ProcessResult cut = run_at("2026-12-20 02:40:00");
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, inside() + due(stamp) + rebuilt(5));
    EXPECT_EQ(errors(), said(news + "/history.unfinished says a rebuild was under way when the job was cut short (a "
                                    "power cut, a kill): " + history_file + " may be incomplete; rebuilding it now"));
    EXPECT_EQ(history_lines(history()), full_history);
    EXPECT_FALSE(exists(news + "/history.unfinished"));
    ProcessResult again = run_at("2026-12-20 02:50:00");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(errors(), "");
}

// What a power cut can leave of the marker as it was written (an empty
// file, a part of its text), and one that says a rebuild failed whose
// stamp came back, make the run due at once; only the markers kept on
// purpose wait for the interval.
TEST_P(NewsMaintenance, EveryMarkerButThoseKeptOnPurposeMakesTheJobDue)
{
    const std::string marker = news + "/history.unfinished";
    struct Case {
        const char* text;
        bool due;
        std::string err;
    };
    const Case cases[] = {
        {"partial\n", false, ""},
        {"restored\n", false, ""},
        {"failed\n", true, ""},
        {"", true,
         said(marker + " holds '', which this job never writes (a power cut as it was written?): " + history_file +
              " may be incomplete; rebuilding it now")},
        {"rebui", true,
         said(marker + " holds 'rebui', which this job never writes (a power cut as it was written?): " + history_file +
              " may be incomplete; rebuilding it now")},
    };
    for (const Case& c : cases) {
        run_shell("rm -rf " + shell_quote(news));
        make_dirs(news);
        ASSERT_EQ(run_at("2026-12-20 02:00:00").status, 0) << errors();
        write_file(marker, c.text);
        ProcessResult r = run_at("2026-12-20 02:30:00");
        EXPECT_EQ(errors(), c.err) << "'" << c.text << "'";
        if (!c.due) {
            EXPECT_EQ(r.status, 0) << c.text;
            EXPECT_EQ(r.out, inside() + not_due("Sun Dec 20 02:00:00 2026")) << c.text;
            EXPECT_EQ(read_file(marker), c.text);
            continue;
        }
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << "'" << c.text << "'";
        EXPECT_EQ(r.out, inside() + due(stamp) + (c.err.empty() ? no_lock(news) : "") + rebuilt(5)) << "'" << c.text << "'";
        EXPECT_FALSE(exists(marker)) << "'" << c.text << "'";
        EXPECT_EQ(history_lines(history()), full_history);
    }
}

// A FIFO put where the job makes history.lck to copy history.old back is
// never opened (a shell opens one for writing with -C all the same, and
// waits for a reader for good): the copy-back is told as not done.
TEST_P(NewsMaintenance, AFifoInPlaceOfTheLockItMakesIsNotOpened)
{
    ASSERT_EQ(run_at("2026-12-19 02:30:00").status, 0) << errors();
    const std::string good = history();
    path_first = dir / "stand-in";
    // A rebuild that ends well, and one that fails: either way the notice
    // says once that the stamp went.
    for (const char* status : {"0", "3"}) {
        write_file(path_first + "/artindex",
                   "#!/bin/sh\n: >\"$2/history\"\nrm -f \"$2/history.lck\"\nmkfifo \"$2/history.lck\"\nexit " +
                       std::string(status) + "\n");
        ASSERT_EQ(chmod((path_first + "/artindex").c_str(), 0755), 0);
        ProcessResult r = run_at(std::string(status) == "0" ? "2026-12-20 02:30:00" : "2026-12-21 02:30:00");
        const std::string err = errors();
        EXPECT_EQ(r.status, 1) << status;
        EXPECT_NE(err.find(history_old + " could not be copied back: " + lock + " could not be made"), std::string::npos)
            << err;
        std::size_t first = err.find(unstamped());
        EXPECT_NE(first, std::string::npos) << err;
        EXPECT_EQ(err.find(unstamped(), first + 1), std::string::npos) << "told twice: " << err;
        EXPECT_EQ(read_file(news + "/history.unfinished"), "failed\n") << status;
        EXPECT_EQ(old_history(), good) << status;
        EXPECT_FALSE(exists(stamp)) << status << ": retried inside the window";
        ASSERT_EQ(remove(lock.c_str()), 0);
        ASSERT_EQ(remove((news + "/history.unfinished").c_str()), 0);
        write_file(history_file, good);
    }
}

// A signal before the rebuild leaves a marker that this run did not write
// as it found it: a "rebuilding" left by a power cut still says so.
TEST_P(NewsMaintenance, ASignalBeforeTheRebuildKeepsAMarkerItDidNotWrite)
{
    std::signal(SIGTERM, SIG_DFL);
    write_file(news + "/history.unfinished", "rebuilding\n");
    // A duecheck that waits, at most 60 seconds, to be signalled.
    path_first = dir / "slow-duecheck";
    write_file(path_first + "/duecheck", "#!/bin/sh\n: >" + shell_quote(dir / "started") +
                                             "\ni=0; while [ ! -e " + shell_quote(dir / "go") +
                                             " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\nexit 0\n");
    ASSERT_EQ(chmod((path_first + "/duecheck").c_str(), 0755), 0);
    const std::vector<std::string> args{"-c", "/dev/null", "-s", spool, "-n", news, "-w", "00:00-00:00"};
    auto run = std::async(std::launch::async, [&] { return run_script(nullptr, args); });
    for (int i = 0; i < 6000 && !exists(dir / "started"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists(dir / "started"));
    pid_t script = static_cast<pid_t>(std::stol(read_file(dir / "script.pid")));
    EXPECT_TRUE(signal_own_child(script, SIGTERM));
    write_file(dir / "go", "");
    ProcessResult r = run.get();
    EXPECT_EQ(r.status, 128 + SIGTERM) << errors();
    EXPECT_EQ(read_file(news + "/history.unfinished"), "rebuilding\n");
}

// A spool that artindex cannot open is told as what it is, in the words an
// admin needs, for the user the job runs as.
TEST_P(NewsMaintenance, AnUnusableSpoolIsToldAsWhatItIs)
{
    const struct passwd* self = getpwuid(geteuid() == 0 ? 65534 : geteuid());
    ASSERT_NE(self, nullptr);
    const std::string user = self->pw_name;
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string reason;
    };
    const Case cases[] = {
        {"a file", [&] { run_shell("rm -rf " + shell_quote(spool)); write_file(spool, "not a spool\n"); },
         "is not a directory"},
        {"unreadable", [&] { ASSERT_EQ(chmod(spool.c_str(), 0311), 0); },
         "cannot be read by the user " + user + " (chmod, or run the job as its owner)"},
        {"not searchable", [&] { ASSERT_EQ(chmod(spool.c_str(), 0644), 0); },
         "cannot be searched by the user " + user + " (chmod +x)"},
    };
    for (const Case& c : cases) {
        run_shell("rm -rf " + shell_quote(news) + " " + shell_quote(spool));
        SetUp();
        c.prepare();
        ProcessResult r = run_at("2026-12-20 02:30:00", {}, true);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(errors(), "ARTINDEX: Could not open spool directory '" + spool + "'\n" +
                                said("artindex " + spool + " " + news + ": the history was not rebuilt: the spool "
                                     "directory " + spool + " " + c.reason + ": " + history_file + " is untouched") +
                                unstamped())
            << c.what;
        chmod(spool.c_str(), 0755);
    }
}

// A lock of the job's own that root made in a run by hand: told once a
// night, the retries silent and failed; once it is gone, the next run says
// the fault is mended, even one that is not due.
TEST_P(NewsMaintenance, AMendedFaultIsToldOnceAsRecovered)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a lock that the job's user cannot open";
    ASSERT_EQ(run_at("2026-12-20 02:00:00", {}, true).status, 0) << errors();
    ASSERT_EQ(remove(mutex.c_str()), 0);
    write_file(mutex, "");
    ASSERT_EQ(chmod(mutex.c_str(), 0600), 0);
    ProcessResult told = run_at("2026-12-20 02:10:00", {}, true);
    EXPECT_EQ(told.status, 1);
    EXPECT_EQ(errors(), said("cannot open " + mutex + " (owned by root after a run by hand?): give it to the user the "
                                                      "job runs as (chown) or remove it"));
    ProcessResult silent = run_at("2026-12-20 02:20:00", {}, true);
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(errors(), "");

    ASSERT_EQ(remove(mutex.c_str()), 0);
    ProcessResult mended = run_at("2026-12-20 02:30:00", {}, true);
    EXPECT_EQ(mended.status, 0);
    EXPECT_EQ(mended.out, inside() + not_due("Sun Dec 20 02:00:00 2026"));
    EXPECT_EQ(errors(), said("recovered: the faults told before are mended"));
    ProcessResult quiet = run_at("2026-12-20 02:40:00", {}, true);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(errors(), "");
}

TEST_P(NewsMaintenance, SecondRunLeavesARunningRebuildAlone)
{
    slow_rebuild();
    auto first = std::async(std::launch::async, [this] { return run_at("2026-12-20 02:30:00"); });
    bool started = rebuild_started() != 0;
    EXPECT_TRUE(started) << "the first run's rebuild never started";
    if (started) {
        const std::string stamp_then = stamp_bytes();
        const std::string history_then = history();
        // Inside the window, where it would be due but for the stamp just
        // written, and outside it: either way the held lock ends the run.
        for (const char* when : {"2026-12-20 02:40:00", "2026-12-20 01:50:00"}) {
            ProcessResult second = run_at(when, {}, false, "stderr.second");
            EXPECT_EQ(second.status, 0) << when;
            EXPECT_EQ(second.out, held()) << when;
            EXPECT_EQ(errors("stderr.second"), "") << when;
            EXPECT_TRUE(exists(lock)) << when << ": the running rebuild's lock was swept";
            EXPECT_EQ(stamp_bytes(), stamp_then) << when;
            EXPECT_EQ(history(), history_then) << when;
        }
    }
    write_file(dir / "go", "");
    ProcessResult r = first.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, inside() + due(stamp) + no_lock(news) + rebuilt(1));
    EXPECT_EQ(errors(), "");
    EXPECT_FALSE(exists(lock));
    EXPECT_TRUE(mutex_free());
}

// A run that holds maintenance.lock past STUCK_HOURS (stopped, or hung on
// a disk) is told once a night by the runs it stops, status 1, and its
// lock is never broken; one that holds it for less is at work.
TEST_P(NewsMaintenance, ARunStuckWithItsLockIsToldAndLeftAlone)
{
    ASSERT_EQ(run_at("2026-12-20 02:30:00").status, 0) << errors();
    const std::string record = read_file(mutex);
    EXPECT_TRUE(lock_record_of(record, utc("2026-12-20 02:30:00")))
        << record;
    ASSERT_EQ(remove(stamp.c_str()), 0);

    // The run of 02:30 stopped with its lock, as this process holds it.
    int fd = open(mutex.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ProcessResult at_work = run_at("2026-12-20 04:00:00");
    EXPECT_EQ(at_work.status, 0);
    EXPECT_EQ(at_work.out, held());
    EXPECT_EQ(errors(), "");
    ProcessResult stuck = run_at("2026-12-20 04:40:00");
    EXPECT_EQ(stuck.status, 1);
    EXPECT_EQ(stuck.out, "");
    EXPECT_NE(errors().find(said(mutex + " has been held for 2 hours 10 minutes, since 2026-12-20 02:30:00 UTC, by the run "
                                 "of this job in process ").substr(0, 60)),
              std::string::npos)
        << errors();
    EXPECT_NE(errors().find("longer than STUCK_HOURS=2; no later run does anything until it ends, and the lock is never broken"),
              std::string::npos)
        << errors();
    EXPECT_EQ(run_at("2026-12-20 04:50:00").status, 1);
    EXPECT_EQ(errors(), "") << "told once a night";
    EXPECT_EQ(read_file(mutex), record) << "never broken";
    EXPECT_FALSE(exists(stamp)) << "nothing done";
    close(fd);

    // Let go, the next run takes it and does its work.
    ProcessResult freed = run_at("2026-12-20 04:55:00");
    EXPECT_EQ(freed.status, 0) << errors();
    EXPECT_EQ(freed.out, inside() + due(stamp) + no_lock(news) + rebuilt(5));
}

// A rebuild started by hand, outside the script, holds the kernel lock of
// history.lck: whatever the stamp says, the script leaves it alone.
TEST_P(NewsMaintenance, LeavesAHeldHistoryLockAlone)
{
    write_file(history_file, "<c1@example.org>\r\n<c2@exa");
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(hold_history_lock(&fd));
    for (const char* when : {"2026-12-20 02:30:00", "2026-12-20 06:00:00"}) {
        ProcessResult r = run_at(when);
        EXPECT_EQ(r.status, 0) << when;
        EXPECT_EQ(r.out, std::string(when)[12] == '2' ? inside() + rebuild_running() : outside()) << when;
        EXPECT_EQ(errors(), "") << when;
        EXPECT_TRUE(exists(lock)) << when;
        EXPECT_EQ(history(), "<c1@example.org>\r\n<c2@exa") << when;
        EXPECT_EQ(stamp_bytes(), "(none)") << when;
    }
    close(fd);
    ProcessResult freed = run_at("2026-12-20 02:40:00");
    EXPECT_EQ(freed.status, 1);
    EXPECT_EQ(freed.out, inside() + due(stamp) + deleting() + rebuilt(5));
    EXPECT_EQ(errors(), left_lock());
}

// Where the file system keeps no such locks, flock fails with an error: a
// lock that may be live is neither swept nor taken for a running rebuild.
TEST_P(NewsMaintenance, ALockThatCannotBeTestedStaysAndIsTold)
{
    path_first = dir / "nolocks";
    write_file(path_first + "/flock", "#!/bin/sh\n"
                                      "case \" $* \" in *\" -s \"*) echo 'flock: 8: Bad file descriptor' >&2; exit 64 ;; esac\n"
                                      "exec /usr/bin/flock \"$@\"\n");
    ASSERT_EQ(chmod((path_first + "/flock").c_str(), 0755), 0);
    write_file(lock, "");
    write_file(history_file, "<c1@example.org>\r\n");
    ProcessResult r = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, inside());
    EXPECT_EQ(errors(), "flock: 8: Bad file descriptor\n" +
                            said("flock -n -s on " + lock + " failed with status 64: cannot tell a running rebuild "
                                 "from one cut short, so the lock stays"));
    EXPECT_TRUE(exists(lock));
    EXPECT_EQ(history(), "<c1@example.org>\r\n");
}

TEST_P(NewsMaintenance, SignalDuringTheRebuildStopsItAndUndoesTheStamp)
{
    struct Case {
        int signal;
        const char* name;
    };
    // A signal ignored when a shell starts cannot be trapped, and whatever
    // started the tests (nohup, a CI runner) may have ignored one.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, SIG_DFL);
    for (const Case& c : {Case{SIGINT, "INT"}, Case{SIGTERM, "TERM"}, Case{SIGHUP, "HUP"}}) {
        run_shell("rm -rf " + shell_quote(news) + " " + shell_quote(dir / "started") + " " +
                  shell_quote(dir / "rebuild.pid"));
        make_dirs(news);
        write_file(history_file, "<old@example.org>\r\n");
        slow_rebuild();
        auto cut = std::async(std::launch::async, [this] { return run_at("2026-12-20 02:30:00"); });
        pid_t script = rebuild_started();
        EXPECT_NE(script, 0) << c.name << ": the rebuild never started";
        if (script != 0)
            EXPECT_EQ(kill(script, c.signal), 0) << c.name;
        else
            write_file(dir / "go", "");
        ProcessResult r = cut.get();
        EXPECT_EQ(r.status, 128 + c.signal) << c.name;
        EXPECT_EQ(r.out, inside() + due(stamp) + no_lock(news)) << c.name;
        EXPECT_EQ(errors(), said(std::string("the rebuild was cut short by SIG") + c.name + ": " + history_file +
                                 " is incomplete; " + history_old + " holds the previous one; " + lock + " removed") +
                                unstamped())
            << c.name;
        EXPECT_EQ(stamp_bytes(), "(none)") << c.name;
        EXPECT_EQ(old_history(), "<old@example.org>\r\n") << c.name;
        EXPECT_FALSE(exists(lock)) << c.name << ": the stopped rebuild's lock, told of once";
        if (exists(dir / "rebuild.pid")) {
            pid_t rebuild = static_cast<pid_t>(std::stol(read_file(dir / "rebuild.pid")));
            EXPECT_NE(kill(rebuild, 0), 0) << c.name << ": the rebuild still runs";
        }
        EXPECT_TRUE(mutex_free()) << c.name;
        EXPECT_TRUE(tmp_empty()) << c.name;
        remove((dir / "go").c_str());

        // Ten minutes later the job is due again and mends the history,
        // keeping the history.old from before the cut.
        path_first.clear();
        ProcessResult next = run_at("2026-12-20 02:40:00");
        EXPECT_EQ(next.status, 0) << c.name;
        EXPECT_EQ(next.out, inside() + due(stamp) + no_lock(news) + rebuilt(5)) << c.name;
        EXPECT_EQ(errors(), "") << c.name;
        EXPECT_EQ(history_lines(history()), full_history) << c.name;
        EXPECT_EQ(old_history(), "<old@example.org>\r\n") << c.name;
    }
}

// TERM while the script waits for a rebuild that ignores it and ends with
// a status of its own: the message tells that status, not the signal's
// guess, and the stamp goes only when the rebuild failed.
TEST_P(NewsMaintenance, SignalAsTheRebuildEndsTellsItsStatus)
{
    std::signal(SIGTERM, SIG_DFL);
    struct Case {
        int code;
        std::string out;
        std::string err;
        bool stamp_stays;
    };
    const Case cases[] = {
        {0, inside() + due(stamp) + no_lock(news) + rebuilt(1), said("cut short by SIGTERM after the rebuild"), true},
        {3, inside() + due(stamp) + no_lock(news),
         said("the rebuild was cut short by SIGTERM: " + history_file + " is incomplete; " + history_old +
              " holds the previous one") +
             unstamped(),
         false},
    };
    path_first = dir / "ending";
    for (const Case& c : cases) {
        run_shell("rm -rf " + shell_quote(news));
        make_dirs(news);
        write_file(history_file, "<old@example.org>\r\n");
        write_file(path_first + "/artindex", "#!/bin/sh\n"
                                             "trap '' TERM\n"
                                             "printf '<c1@example.org>\\r\\n' >\"$2/history\"\n"
                                             "kill -TERM $PPID\n"
                                             "sleep 0.3\n"
                                             "exit " + std::to_string(c.code) + "\n");
        ASSERT_EQ(chmod((path_first + "/artindex").c_str(), 0755), 0);
        ProcessResult r = run_at("2026-12-20 02:30:00");
        EXPECT_EQ(r.status, 128 + SIGTERM) << c.code;
        EXPECT_EQ(r.out, c.out) << c.code;
        EXPECT_EQ(errors(), c.err) << c.code;
        EXPECT_EQ(exists(stamp), c.stamp_stays) << c.code;
        EXPECT_EQ(exists(news + "/history.unfinished"), !c.stamp_stays) << c.code;
        EXPECT_EQ(old_history(), "<old@example.org>\r\n") << c.code;
    }
}

// TERM at points spread over whole runs, the real tools at work: what the
// script says matches what it left in the history and the stamp, and the
// next run mends whatever the cut left.
TEST_P(NewsMaintenance, SignalAtAnyPointTellsWhatHappened)
{
    // bash 5.2 parses a trap's text with the parser of the command
    // substitution it was expanding when the signal came: the trap then
    // fails to parse and the signal is lost, or bash dies of it: bash's
    // fault, not the script's (the README says to run the script with
    // /bin/sh). Under bash the signals are checked where they come while
    // the script waits for a tool, in the tests above.
    if (shell().front() == "bash" &&
        run_shell("[ \"$(bash -c 'echo \"${BASH_VERSINFO[0]}.${BASH_VERSINFO[1]}\"')\" = 5.2 ]").status == 0)
        GTEST_SKIP() << "bash 5.2 can lose a signal that comes while it expands a command substitution";
    std::signal(SIGTERM, SIG_DFL);
    for (int i = 0; i < 400; ++i)
        write_file(spool + "/big/" + std::to_string(i) + ".txt", "Message-ID: <b" + std::to_string(i) + "@example.org>\r\n");
    const std::vector<std::string> args{"-c", "/dev/null", "-s", spool, "-n", news, "-w", "00:00-00:00"};
    const std::string before = "<old@example.org>\r\n";
    auto reset = [&] {
        run_shell("rm -rf " + shell_quote(news) + " " + shell_quote(dir / "script.pid"));
        make_dirs(news);
        write_file(history_file, before);
    };
    // The length of a whole run, on this machine, sets the range of the cuts.
    reset();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_script(nullptr, args).status, 0) << errors();
    const std::string whole = history();
    const auto run_length = std::chrono::steady_clock::now() - start;

    const int runs = 24;
    int cut = 0;
    for (int i = 0; i < runs; ++i) {
        reset();
        auto run = std::async(std::launch::async, [&] { return run_script(nullptr, args); });
        pid_t script = 0;
        for (int wait = 0; wait < 20000 && script == 0; ++wait) {
            if (exists(dir / "script.pid")) {
                std::string text = read_file(dir / "script.pid");
                if (!text.empty() && text.back() == '\n')
                    script = static_cast<pid_t>(std::stol(text));
            }
            if (script == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // The first cut waits for the script's own lock, which it takes once
        // its traps are set: one run at least is cut short, however the
        // machine's speed changes after the whole run was timed.
        for (int wait = 0; i == 0 && script != 0 && wait < 20000 && !exists(mutex); ++wait)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(run_length * i / runs);
        if (script != 0)
            signal_own_child(script, SIGTERM);
        ProcessResult r = run.get();
        const std::string err = errors();
        const std::string at = "cut " + std::to_string(i) + ": " + err;
        EXPECT_TRUE(tmp_empty()) << at;
        EXPECT_TRUE(!exists(mutex) || mutex_free()) << at;
        if (r.signal == SIGTERM) {
            // Killed before its traps were set, when it had done nothing.
            EXPECT_EQ(err, "") << at;
            EXPECT_EQ(history(), before) << at;
            EXPECT_FALSE(exists(stamp)) << at;
            continue;
        }
        if (r.status == 0) {
            EXPECT_EQ(err, "") << at;
            EXPECT_EQ(history(), whole) << at;
            EXPECT_TRUE(exists(stamp)) << at;
            continue;
        }
        ++cut;
        ASSERT_EQ(r.status, 128 + SIGTERM) << at;
        const std::string as_it_was = "cut short by SIGTERM before the rebuild: " + history_file + " is as it was";
        if (err.rfind("news-maintenance: the rebuild was cut short by SIGTERM: " + history_file + " is incomplete; " +
                          history_old + " holds the previous one",
                      0) == 0) {
            EXPECT_EQ(old_history(), before) << at;
            EXPECT_FALSE(exists(stamp)) << at;
        } else if (err.rfind(said(as_it_was), 0) == 0 || err.rfind("news-maintenance: " + as_it_was + ", " + history_old, 0) == 0) {
            EXPECT_EQ(history(), before) << at;
            EXPECT_FALSE(exists(stamp)) << at;
        } else if (err == said("cut short by SIGTERM after the rebuild")) {
            EXPECT_EQ(history(), whole) << at;
            EXPECT_TRUE(exists(stamp)) << at;
        } else {
            ADD_FAILURE() << "no message of a cut: " << at << "out: " << r.out << " history: " << history()
                          << " stamp: " << stamp_bytes();
        }
        // Whatever the cut left, the next run makes the history whole: a
        // stamp that stayed counts a whole rebuild.
        ProcessResult next = run_script(nullptr, args);
        EXPECT_LE(next.status, 1) << at;
        EXPECT_EQ(history(), whole) << at << "\nthe next run: " << next.out << errors();
    }
    EXPECT_GT(cut, 0) << "no run was cut short";
}

// A lock left by a rebuild killed with its script (SIGKILL, a crash of the
// machine) waits silently outside the window and makes the next run inside
// it rebuild, whatever the stamp says.
TEST_P(NewsMaintenance, ALeftLockMakesTheJobDueInsideTheWindow)
{
    ASSERT_EQ(run_at("2026-12-20 02:00:00").status, 0);
    const std::string whole = history();
    write_file(lock, "");
    write_file(history_file, "<c1@example.org>\r\n<c2@exa");
    const std::string cut_history = history();

    for (const char* when : {"2026-12-20 06:00:00", "2026-12-20 23:50:00"}) {
        ProcessResult later = run_at(when);
        EXPECT_EQ(later.status, 0) << when;
        EXPECT_EQ(later.out, outside()) << when;
        EXPECT_EQ(errors(), "") << when;
        EXPECT_TRUE(exists(lock)) << when;
        EXPECT_EQ(history(), cut_history) << when;
    }

    ProcessResult within = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(within.status, 1);
    EXPECT_EQ(within.out, inside() + due(stamp) + deleting() + rebuilt(5));
    EXPECT_EQ(errors(), left_lock());
    EXPECT_EQ(history(), whole);
    EXPECT_EQ(stamp_bytes(), "1797733800\r\nSun Dec 20 02:30:00 2026\r\n");

    ProcessResult again = run_at("2026-12-20 02:40:00");
    EXPECT_EQ(again.status, 0) << "the notice is told once";
    EXPECT_EQ(again.out, inside() + not_due("Sun Dec 20 02:30:00 2026"));
    EXPECT_EQ(errors(), "");
}

// A stamp written while the clock was wrong. Present time 2026-12-20
// 02:30:00 UTC, 1797733800.
TEST_P(NewsMaintenance, AStampFromTheFutureIsToldAndDropped)
{
    const std::string now_stamp = "1797733800\r\nSun Dec 20 02:30:00 2026\r\n";
    struct Case {
        const char* what;
        std::string stamp;
        std::vector<std::string> options;
        int status;
        std::string out;
        std::string err;
        std::string stamp_after;
    };
    const Case cases[] = {
        {"ten years ahead",
         "2113353000\r\nSat Dec 20 02:30:00 2036\r\n",
         {},
         1,
         inside() + due(stamp) + no_lock(news) + rebuilt(5),
         said(stamp + " says it was last due at 2036-12-20 02:30:00 UTC, later than the present time, "
                      "2026-12-20 02:30:00 UTC, by more than the interval: the clock was wrong when it was written") +
             said(stamp + " removed: the job is due now"),
         now_stamp},
        {"an hour ahead, within the interval",
         "1797737400\r\nSun Dec 20 03:30:00 2026\r\n",
         {},
         0,
         inside() + not_due("Sun Dec 20 03:30:00 2026"),
         "",
         "1797737400\r\nSun Dec 20 03:30:00 2026\r\n"},
        // Read as decimal, not octal: 010 hours is ten, and the stamp ten years on.
        {"leading zeros, an interval of 010 hours",
         "02113353000\r\nSat Dec 20 02:30:00 2036\r\n",
         {"-i", "010"},
         1,
         inside() + said("duecheck " + stamp + " 010 hours: due") + no_lock(news) + rebuilt(5),
         said(stamp + " says it was last due at 2036-12-20 02:30:00 UTC, later than the present time, "
                      "2026-12-20 02:30:00 UTC, by more than the interval: the clock was wrong when it was written") +
             said(stamp + " removed: the job is due now"),
         now_stamp},
        {"garbage", "not a time\r\n", {}, 0, inside() + due(stamp) + no_lock(news) + rebuilt(5), "", now_stamp},
    };
    for (const Case& c : cases) {
        run_shell("rm -rf " + shell_quote(news));
        make_dirs(news);
        write_file(stamp, c.stamp);
        ProcessResult r = run_at("2026-12-20 02:30:00", c.options);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(errors(), c.err) << c.what;
        EXPECT_EQ(stamp_bytes(), c.stamp_after) << c.what;
    }
}

// Numbers with leading zeros are decimal, as duecheck reads them: a shell
// would take them for octal, and dash and busybox sh end on 08. Present time
// 2026-12-20 02:30:00 UTC, 1797733800.
TEST_P(NewsMaintenance, ReadsLeadingZerosInDecimal)
{
    const std::string dropped_nine_hours_ahead =
        said(stamp + " says it was last due at 2026-12-20 11:30:00 UTC, later than the present time, "
                     "2026-12-20 02:30:00 UTC, by more than the interval: the clock was wrong when it was written") +
        said(stamp + " removed: the job is due now");
    struct Case {
        const char* what;
        std::string stamp;
        std::vector<std::string> options;
        bool due;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"a stamp of 2001 with a leading zero", "0999999999\r\n", {}, true, 0, ""},
        {"-i 08, a stamp nine hours ahead", "1797766200\r\n", {"-i", "08"}, true, 1, dropped_nine_hours_ahead},
        {"-i 010 is ten hours, not eight", "1797766200\r\n", {"-i", "010"}, false, 0, ""},
        {"-i 0009, a stamp nine hours ahead, within", "1797766200\r\n", {"-i", "0009"}, false, 0, ""},
        {"a stamp nine hours ahead with zeros, -i 08", "0001797766200\r\n", {"-i", "08"}, true, 1, dropped_nine_hours_ahead},
    };
    for (const Case& c : cases) {
        run_shell("rm -rf " + shell_quote(news));
        make_dirs(news);
        write_file(stamp, c.stamp);
        ProcessResult r = run_at("2026-12-20 02:30:00", c.options);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_EQ(errors(), c.err) << c.what;
        EXPECT_EQ(r.out.find(": due\n") != std::string::npos, c.due) << c.what << "\n" << r.out;
        EXPECT_EQ(r.out.find("history rebuilt") != std::string::npos, c.due) << c.what << "\n" << r.out;
    }
}

// A stamp that is a FIFO would make a read of it wait for a writer, for
// good, while the run holds its lock.
TEST_P(NewsMaintenance, AStampThatIsAFifoIsNotWaitedFor)
{
    ASSERT_EQ(mkfifo(stamp.c_str(), 0600), 0);
    auto run = std::async(std::launch::async, [this] { return run_at("2026-12-20 02:30:00"); });
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Lets a read that waits see an end of file, so that the test ends.
        int fd = open(stamp.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        run.get();
        FAIL() << "the script waited on the FIFO";
    }
    ProcessResult r = run.get();
    EXPECT_EQ(r.status, 1) << errors();
    EXPECT_EQ(errors().rfind("DUECHECK: can't update '" + stamp + "'\n", 0), 0u) << errors();
    EXPECT_EQ(history_lines(history()), full_history);
    EXPECT_TRUE(mutex_free());
}

// A rebuild that ends, deleting its lock, while the script looks at it:
// the lock is gone, not left, and nothing is told.
TEST_P(NewsMaintenance, ALockThatGoesWhileTestedIsNoLeftLock)
{
    path_first = dir / "ending";
    write_file(path_first + "/flock", "#!/bin/sh\n"
                                      "case \" $* \" in *\" -s \"*) rm -f " + shell_quote(lock) + "; exit 0 ;; esac\n"
                                      "exec /usr/bin/flock \"$@\"\n");
    ASSERT_EQ(chmod((path_first + "/flock").c_str(), 0755), 0);
    write_file(lock, "");
    ProcessResult r = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(r.status, 0) << errors();
    EXPECT_EQ(r.out, inside() + due(stamp) + no_lock(news) + rebuilt(5));
    EXPECT_EQ(errors(), "");
}

// A rebuild run by hand as root leaves a lock of mode 600 that the job's
// user cannot open: it may be live, so it is neither swept nor taken for a
// running rebuild; told inside the window, once a night, with who can
// remove it, and the job stays failed until it is gone.
TEST_P(NewsMaintenance, ALockThatCannotBeOpenedStaysAndIsTold)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a lock that the job's user cannot open";
    write_file(history_file, "<c1@example.org>\r\n<c2@exa");
    write_file(lock, "");
    ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
    ProcessResult later = run_at("2026-12-20 06:00:00", {}, true);
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(later.out, outside());
    EXPECT_EQ(errors(), "");

    const std::string told = said("cannot open " + lock + ": cannot tell whether a rebuild holds it (owned by another "
                                  "user?), so the lock stays: its owner or root removes it (rm -- " + lock +
                                  ") once no rebuild holds it");
    ProcessResult within = run_at("2026-12-20 02:30:00", {}, true);
    EXPECT_EQ(within.status, 1);
    EXPECT_EQ(within.out, inside());
    EXPECT_EQ(errors(), told);
    EXPECT_TRUE(exists(lock));
    EXPECT_EQ(history(), "<c1@example.org>\r\n<c2@exa");
    EXPECT_EQ(stamp_bytes(), "(none)");
    for (const char* when : {"2026-12-20 02:40:00", "2026-12-20 06:10:00"}) {
        ProcessResult again = run_at(when, {}, true);
        EXPECT_EQ(again.status, 1) << when;
        EXPECT_EQ(errors(), "") << when;
        EXPECT_TRUE(exists(lock)) << when;
    }
    ProcessResult next_night = run_at("2026-12-21 02:30:00", {}, true);
    EXPECT_EQ(next_night.status, 1);
    EXPECT_EQ(errors(), told);
}

// unjammer keeps a lock that it cannot test (another user's, mode 600) and
// says so with -v: the job names it with who can remove it, once a night.
TEST_P(NewsMaintenance, ALockTheSweepKeepsIsNamedOnceANight)
{
    path_first = dir / "keeping";
    const std::string other = news + "/other.lck";
    write_file(path_first + "/unjammer", "#!/bin/sh\n"
                                         "rm -f \"$2/history.lck\"\n"
                                         "echo \"UNJAMMER: deleting '$2/history.lck'\"\n"
                                         "echo \"UNJAMMER: keeping '$2/other.lck': cannot test it\"\n");
    ASSERT_EQ(chmod((path_first + "/unjammer").c_str(), 0755), 0);
    const std::string named = "UNJAMMER: keeping '" + other + "': cannot test it\n" +
                              said(other + " is a lock that the user the job runs as cannot open, so it cannot be told "
                                           "from a live one and stays: its owner or root removes it (rm -- " + other +
                                   ") once no rebuild holds it");
    write_file(lock, "");
    ProcessResult r = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, inside() + due(stamp) + deleting() + rebuilt(5));
    EXPECT_EQ(errors(), left_lock() + named);
    write_file(lock, "");
    ProcessResult again = run_at("2026-12-20 02:40:00");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(errors(), left_lock()) << "the kept lock is told once a night";
    write_file(lock, "");
    run_at("2026-12-21 02:30:00");
    EXPECT_EQ(errors(), left_lock() + named);
}

// A history that root made in a run by hand cannot be written by the job's
// user: the rebuild is refused before it touches anything, and the script
// says what is likely and what to do.
TEST_P(NewsMaintenance, AHistoryMadeByRootIsToldWithWhatToDo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a history that the job's user cannot write";
    write_file(history_file, "<c1@example.org>\r\n");
    ASSERT_EQ(chmod(history_file.c_str(), 0644), 0);
    ProcessResult r = run_at("2026-12-20 02:30:00", {}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, inside() + due(stamp) + no_lock(news));
    EXPECT_EQ(errors(), "ARTINDEX: Could not open history file '" + history_file + "'\n" +
                            said("artindex " + spool + " " + news + ": the history was not rebuilt, for the reason "
                                 "above: " + history_file + " is untouched; it cannot be written (owned by root after "
                                 "a run by hand?): give it to the user the job runs as (chown) or remove it") +
                            unstamped());
    EXPECT_EQ(history(), "<c1@example.org>\r\n");
}

// The job's own history that its user made read-only: chown would not help,
// chmod would.
TEST_P(NewsMaintenance, AHistoryItsOwnerMadeReadOnlyIsToldWithWhatToDo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the history to the job's user";
    write_file(history_file, "<c1@example.org>\r\n");
    ASSERT_EQ(chown(history_file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(history_file.c_str(), 0444), 0);
    ProcessResult r = run_at("2026-12-20 02:30:00", {}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(errors(), "ARTINDEX: Could not open history file '" + history_file + "'\n" +
                            said("artindex " + spool + " " + news + ": the history was not rebuilt, for the reason "
                                 "above: " + history_file + " is untouched; it cannot be written: give its owner "
                                 "leave to write it (chmod u+w) or remove it") +
                            unstamped());
}

// Root running the job in a directory that another user owns: links put in
// place of the files it writes are replaced or refused, never written
// through.
TEST_P(NewsMaintenance, WritesThroughNoLinkInTheNewsDirectory)
{
    const std::string target = dir / "target";
    write_file(target, "not to be touched\n");
    write_file(history_file, "<old@example.org>\r\n");
    for (const std::string& name : {history_old, news + "/history.old.new"})
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name;
    ProcessResult r = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(r.status, 0) << errors();
    EXPECT_EQ(read_file(target), "not to be touched\n");
    EXPECT_TRUE(regular_file(history_old));
    EXPECT_EQ(old_history(), "<old@example.org>\r\n");
    EXPECT_EQ(history_lines(history()), full_history);

    // A marker that is a link: the history is taken for not whole, and the
    // link goes.
    run_shell("rm -rf " + shell_quote(news));
    make_dirs(news);
    ASSERT_EQ(symlink(target.c_str(), (news + "/history.unfinished").c_str()), 0);
    EXPECT_EQ(run_at("2026-12-20 02:30:00").status, 0) << errors();
    EXPECT_EQ(read_file(target), "not to be touched\n");
    EXPECT_FALSE(exists(news + "/history.unfinished"));

    run_shell("rm -rf " + shell_quote(news));
    make_dirs(news);
    ASSERT_EQ(symlink((dir / "made").c_str(), mutex.c_str()), 0);
    ProcessResult refused = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(errors(), said(mutex + " is a symbolic link: refusing to open it"));
    EXPECT_FALSE(exists(dir / "made"));
}

// A configuration named without a slash is the file in the working
// directory, not one found in PATH; a broken one is named with its line,
// and nothing of it runs.
TEST_P(NewsMaintenance, ReadsTheConfigurationFileItIsGiven)
{
    const std::string work = dir / "work";
    path_first = dir / "path";
    write_config(work + "/nightly.conf", "SPOOL_DIR=" + shell_quote(spool) + "\nNEWS_DIR=" + shell_quote(news) + "\n");
    write_config(path_first + "/nightly.conf", "NEWS_DIR=" + shell_quote(dir / "wrong") + "\n");
    write_config(work + "/broken.conf", "SPOOL_DIR=" + shell_quote(spool) + "\ntouch " + shell_quote(dir / "ran") + "\n");
    std::string script = NEWS_MAINTENANCE_SCRIPT;
    std::string bin = tool_path("artindex");
    bin.erase(bin.rfind('/'));
    ProcessOptions options;
    options.cwd = work;
    options.env = {"PATH=" + path_first + ":" + bin + ":/usr/bin:/bin", "TMPDIR=" + tmp};
    auto run = [&](const char* config) {
        // Standard error with standard output, to be read.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
        for (const std::string& word : shell())
            argv.push_back(word);
        argv.insert(argv.end(), {script, "-c", config, "-w", "00:00-00:00"});
        return run_process(argv, options);
    };
    ProcessResult r = run("nightly.conf");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(history_lines(history()), full_history);
    EXPECT_FALSE(exists(dir / "wrong"));

    ProcessResult broken = run("broken.conf");
    EXPECT_EQ(broken.status, 2);
    EXPECT_EQ(broken.out, said("broken.conf:2: not a setting: 'touch " + shell_quote(dir / "ran") + "' " + not_a_setting))
        << broken.out;
    EXPECT_FALSE(exists(dir / "ran")) << "a line of the configuration was run";
}

// The configuration is read, never run: each value as it stands, whatever
// a shell would make of it; any other line is status 2 with its place.
TEST_P(NewsMaintenance, ReadsTheConfigurationAsSettingsAlone)
{
    const std::string config = dir / "spool-tools";
    const std::string odd = dir / "a $HOME `x` \\n dir";
    make_dirs(odd);
    struct Case {
        const char* what;
        std::string text;
        int status;
        std::string err;
    };
    auto bad = [&](int line, const std::string& text) {
        return said(config + ":" + std::to_string(line) + ": not a setting: '" + text + "' " + not_a_setting);
    };
    const Case cases[] = {
        {"comments, blank lines, a value as it stands",
         "# the job\n\n   \t\nSPOOL_DIR=" + spool + "\nNEWS_DIR=" + odd + "\nWINDOW=00:00-00:00", 0, ""},
        {"single quotes", "SPOOL_DIR='" + spool + "'\nNEWS_DIR='" + odd + "'\nWINDOW='00:00-00:00'\n", 0, ""},
        {"lines ended in CR LF, as saved on DOS",
         "# the job\r\n\r\nSPOOL_DIR=" + spool + "\r\nNEWS_DIR='" + odd + "'\r\nWINDOW=00:00-00:00\r\n", 0, ""},
        {"double quotes, taken literally", "SPOOL_DIR=\"" + spool + "\"\nNEWS_DIR=\"" + odd + "\"\nWINDOW=00:00-00:00\n", 0, ""},
        {"spaces around =", "# a typo\nSPOOL_DIR = /srv/news\n", 2, bad(2, "SPOOL_DIR = /srv/news")},
        {"a misspelt name", "SPOOLDIR=/srv/news\n", 2, bad(1, "SPOOLDIR=/srv/news")},
        {"a name not among the settings", "PATH=/tmp\n", 2, bad(1, "PATH=/tmp")},
        {"an unterminated quote", "SPOOL_DIR='/srv/news\n", 2, bad(1, "SPOOL_DIR='/srv/news")},
        {"text after a quote", "SPOOL_DIR=\"/srv\"/news\n", 2, bad(1, "SPOOL_DIR=\"/srv\"/news")},
        {"export", "export SPOOL_DIR=/srv/news\n", 2, bad(1, "export SPOOL_DIR=/srv/news")},
        {"a command", "SPOOL_DIR=/srv/news\nrm -rf /\n", 2, bad(2, "rm -rf /")},
        {"a comment after blanks", "  # indented\n", 2, bad(1, "  # indented")},
        {"a bad shrink limit", "SPOOL_DIR=" + spool + "\nNEWS_DIR=" + news + "\nSHRINK_PERCENT=ten\n", 2,
         said("SHRINK_PERCENT 'ten' bad: give a percentage in digits, as in SHRINK_PERCENT=10")},
        {"a bad stuck age", "SPOOL_DIR=" + spool + "\nNEWS_DIR=" + news + "\nSTUCK_HOURS=-1\n", 2, said("STUCK_HOURS '-1' bad: give hours in digits, as in STUCK_HOURS=2")},
    };
    for (const Case& c : cases) {
        write_config(config, c.text);
        ProcessResult r = run_script(nullptr, {"-c", config});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << errors();
        EXPECT_EQ(errors(), c.err) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(history_lines(read_file(odd + "/history")), full_history) << c.what;
        }
        run_shell("rm -rf " + shell_quote(odd) + "/* " + shell_quote(news) + "/*");
    }
    write_config(config, "SPOOL_DIR='" + spool + "'\nNEWS_DIR=\"" + odd + "\"\nWINDOW=00:00-00:00\n");
    ProcessResult quoted = run_script(nullptr, {"-c", config});
    EXPECT_EQ(quoted.status, 0) << errors();
    EXPECT_EQ(quoted.out, inside("00:00-00:00") + said("duecheck " + odd + "/maintenance.stamp 20 hours: due") +
                              no_lock(odd) + said("artindex " + spool + " " + odd + ": history rebuilt, 5 lines"));
}

// Root runs what the configuration names: a file that another user wrote,
// or may write, is refused before it is read. /dev/null is the way to run
// without one, neither read nor checked.
TEST_P(NewsMaintenance, ReadsOnlyAConfigurationThatNobodyElseWrites)
{
    const std::string config = dir / "spool-tools";
    const std::string settings = "SPOOL_DIR=" + spool + "\nNEWS_DIR=" + news + "\nWINDOW=00:00-00:00\n";
    struct Case {
        const char* what;
        mode_t mode;
        bool other_owner;
        std::string err;
    };
    const Case cases[] = {
        {"group-writable", 0664, false,
         said("the configuration file " + config + " can be written by its group or others (mode 664): make it "
                                                    "writable by its owner alone (chmod go-w)")},
        {"world-writable", 0606, false,
         said("the configuration file " + config + " can be written by its group or others (mode 606): make it "
                                                    "writable by its owner alone (chmod go-w)")},
        {"another user's", 0644, true,
         said("the configuration file " + config + " belongs to user 65534, neither root nor the user the job runs "
                                                    "as: give it to root (chown root) or remove it")},
        {"unreadable", 0200, false, said("cannot read the configuration file " + config)},
    };
    ProcessResult none = run_script(nullptr, {"-c", "/dev/null", "-s", spool, "-n", news, "-w", "00:00-00:00"});
    EXPECT_EQ(none.status, 0) << errors();
    run_shell("rm -rf " + shell_quote(news) + "/*");
    for (const Case& c : cases) {
        if ((c.other_owner || c.mode == 0200) && geteuid() != 0)
            continue;
        write_config(config, settings);
        ASSERT_EQ(chmod(config.c_str(), c.mode), 0);
        if (c.other_owner) {
            ASSERT_EQ(chown(config.c_str(), 65534, 65534), 0);
        }
        // Root reads any file: the unreadable one is read by nobody.
        ProcessResult r = run_script(nullptr, {"-c", config}, c.mode == 0200);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(errors(), c.err) << c.what;
        EXPECT_EQ(run_shell("ls -A " + shell_quote(news)).out, "") << c.what << ": nothing is made";
        remove(config.c_str());
    }
}

// The file that the package installs names no spool: the job, started
// every 10 minutes, ends at once with status 0 in silence. A -c file that
// names no spool, or no file and no -s, is still a setting missing.
TEST_P(NewsMaintenance, TheUnconfiguredDefaultIsASilentNothing)
{
    const std::string config = dir / "default/spool-tools";
    std::string script = dir / "news-maintenance.sh";
    ASSERT_EQ(run_shell("sed 's|^config=/etc/default/spool-tools$|config=" + config + "|' " +
                        shell_quote(NEWS_MAINTENANCE_SCRIPT) + " >" + shell_quote(script))
                  .status,
              0);
    ASSERT_NE(read_file(script).find("\nconfig=" + config + "\n"), std::string::npos) << "the default was not replaced";
    const std::string installed = "# Settings\nSPOOL_DIR=\nNEWS_DIR=" + news + "\nWINDOW=02:00-05:00\nINTERVAL=20\n"
                                  "UNITS=hours\nSTAMP_FILE=\n";
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv;
        for (const std::string& word : shell())
            argv.push_back(word);
        argv.push_back(script);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> wrapped{"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", dir / "stderr"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        ProcessOptions env;
        env.env = {"TMPDIR=" + tmp};
        return run_process(wrapped, env);
    };
    struct Case {
        const char* what;
        std::string text;  // of the default file; null for none
        bool present;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string no_spool = said("no spool directory: give -s SPOOLDIR or set SPOOL_DIR in " + config);
    const Case cases[] = {
        {"the file as installed", installed, true, {}, 0, ""},
        {"SPOOL_DIR not in it at all", "NEWS_DIR=" + news + "\n", true, {}, 0, ""},
        {"a typo in it", installed + "SPOOL_DIR = /srv/news\n", true, {}, 2,
         said(config + ":8: not a setting: 'SPOOL_DIR = /srv/news' " + not_a_setting)},
        {"given with -c", installed, true, {"-c", config}, 2, no_spool},
        {"no file and no -s", "", false, {}, 2, no_spool},
    };
    for (const Case& c : cases) {
        remove(config.c_str());
        if (c.present)
            write_config(config, c.text);
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(read_file(dir / "stderr"), c.err) << c.what;
        EXPECT_EQ(run_shell("ls -A " + shell_quote(news)).out, "") << c.what << ": nothing is made";
    }
    if (geteuid() == 0) {
        // Unreadable to the job's user: a fault, never a silent nothing.
        write_config(config, installed);
        ASSERT_EQ(chmod(config.c_str(), 0600), 0);
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh"};
        for (const std::string& word : shell())
            argv.push_back(word);
        argv.push_back(script);
        run_unprivileged(argv, dir);
        EXPECT_EQ(run_process(argv).status, 2);
    }
}

// --help and --version alone print on standard output, status 0, and read
// and write nothing; anywhere else they are a wrong command line.
TEST_P(NewsMaintenance, AnswersHelpAndVersion)
{
    ProcessResult help = run_script(nullptr, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, run_script(nullptr, {"-h"}).out);
    EXPECT_TRUE(help.out.ends_with("\nSee news-maintenance(8).\n")) << help.out;
    ProcessResult version = run_script(nullptr, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "news-maintenance.sh (spool-tools) 1.0.1\n");
    EXPECT_EQ(errors(), "");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version", "-c", "/dev/null"}, {"-c", "/dev/null", "--help"}}) {
        ProcessResult r = run_script(nullptr, args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
    EXPECT_EQ(run_shell("ls -A " + shell_quote(news)).out, "");
}

// The settings from a configuration file, the options over them, and a
// clear refusal without a spool or a news directory.
TEST_P(NewsMaintenance, TakesItsSettingsFromOptionsOrAConfigurationFile)
{
    const std::string config = dir / "spool-tools";
    const struct passwd* self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    const std::string job_user = self->pw_name;
    const std::string usage = "usage: news-maintenance.sh [-c CONFIG] [-s SPOOLDIR] [-n NEWSDIR] [-w HH:MM-HH:MM] "
                              "[-i INTERVAL] [-u UNITS] [-f STAMPFILE]\n";
    ProcessResult help = run_script(nullptr, {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(usage + "  -c CONFIG ", 0), 0u) << help.out;
    for (const char* option : {"\n  -s SPOOLDIR ", "\n  -n NEWSDIR ", "\n  -w HH:MM-HH:MM ", "\n  -i INTERVAL, -u UNITS ",
                               "\n  -f STAMPFILE ", "\n  -h, --help ", "\n  --version "})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_TRUE(help.out.ends_with("\nSee news-maintenance(8).\n")) << help.out;
    EXPECT_EQ(errors(), "");

    ProcessResult wrong = run_script(nullptr, {"-x"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(errors().find(usage), std::string::npos) << errors();

    struct Case {
        const char* what;
        std::string config;
        std::vector<std::string> args;
        std::string err;
    };
    const Case missing[] = {
        {"no configuration", "", {"-c", config + ".none"}, said("cannot read the configuration file " + config + ".none")},
        {"no spool", "NEWS_DIR=" + news + "\n", {"-c", config},
         said("no spool directory: give -s SPOOLDIR or set SPOOL_DIR in " + config)},
        {"no news directory", "SPOOL_DIR=" + spool + "\n", {"-c", config},
         said("no news directory: give -n NEWSDIR or set NEWS_DIR in " + config)},
        {"an empty spool setting", "SPOOL_DIR=\nNEWS_DIR=" + news + "\n", {"-c", config, "-w", "00:00-00:00"},
         said("no spool directory: give -s SPOOLDIR or set SPOOL_DIR in " + config)},
        // Told outside the window too: 06:00 is.
        {"a missing news directory", "", {"-c", "/dev/null", "-s", spool, "-n", news + "/gone", "-w", "06:00-07:00"},
         said("the news directory " + news + "/gone does not exist: make it for the user the job runs as (install -d -o " +
              job_user + " -- " + news + "/gone)")},
        {"a news directory that is a file", "", {"-c", "/dev/null", "-s", spool, "-n", config},
         said("the news directory " + config + " is not a directory")},
        {"an interval with a unit in it", "", {"-c", "/dev/null", "-s", spool, "-n", news, "-i", "1d"},
         said("interval '1d' bad: give it in digits, as in -i 20")},
        {"a negative interval", "", {"-c", "/dev/null", "-s", spool, "-n", news, "-i", "-3"},
         said("interval '-3' bad: give it in digits, as in -i 20")},
        {"units duecheck has not", "UNITS=weeks\n", {"-c", config, "-s", spool, "-n", news},
         said("UNITS 'weeks' in " + config + " bad: give days, hours, minutes or seconds")},
        {"an interval with a unit in it, in the file", "INTERVAL=20h\n", {"-c", config, "-s", spool, "-n", news},
         said("INTERVAL '20h' in " + config + " bad: give it in digits, as in INTERVAL=20")},
    };
    for (const Case& c : missing) {
        write_config(config, c.config);
        ProcessResult r = run_script("2026-12-20 02:30:00", c.args);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(errors(), c.err) << c.what;
        EXPECT_EQ(run_shell("ls -A " + shell_quote(news)).out, "") << c.what << ": nothing is made";
    }

    write_config(config, "# the nightly job\nSPOOL_DIR=" + shell_quote(spool) + "\nNEWS_DIR=" + shell_quote(dir / "elsewhere") +
                           "\nWINDOW=02:00-03:00\nINTERVAL=2\nUNITS=days\n");
    ProcessResult r = run_script("2026-12-20 02:30:00", {"-c", config, "-n", news});
    EXPECT_EQ(r.status, 0) << errors();
    EXPECT_EQ(r.out, inside("02:00-03:00") + said("duecheck " + stamp + " 2 days: due") + no_lock(news) + rebuilt(5));
    EXPECT_EQ(errors(), "");
    EXPECT_FALSE(exists(dir / "elsewhere"));
}

std::string shell_name(const testing::TestParamInfo<const char*>& info)
{
    std::string name = info.param;
    return name.substr(0, name.find(' '));
}

INSTANTIATE_TEST_SUITE_P(Shells, NewsMaintenance, testing::Values("dash", "bash", "busybox sh"), shell_name);

}  // namespace
