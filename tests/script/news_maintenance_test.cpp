#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process.h"

// examples/news-maintenance.sh run as cron would run it, by each shell it has
// to work in, on a generated spool, with the clock stopped at chosen times.

namespace {

const char* const window = "02:00-05:00";

std::string said(const std::string& text)
{
    return "news-maintenance: " + text + "\n";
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

struct Outcome {
    int status = -1;
    bool crashed = false;
    std::string out;
    std::string err;
};

// The parameter is the shell as it is started on a script file.
class NewsMaintenance : public testing::TestWithParam<const char*> {
protected:
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";
    std::string stamp = news + "/maintenance.stamp";
    std::string lock = news + "/history.lck";
    std::string mutex = news + "/maintenance.lock";
    // A directory put before the tools in PATH, for stand-ins.
    std::string path_first;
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

    // The script, with the fixture's spool, news directory and window and an
    // interval of 20 hours, then `options`; the clock stopped at `when`, UTC.
    // Standard error goes to the file dir/err_name.
    Outcome run_at(const char* when, const std::vector<std::string>& options = {}, bool unprivileged = false,
                   const std::string& err_name = "stderr")
    {
        std::string script = NEWS_MAINTENANCE_SCRIPT;
        std::string bin = tool_path("artindex");
        bin.erase(bin.rfind('/'));
        if (unprivileged)
            copy_for_others(script, bin);
        const std::string err_file = dir / err_name;
        // sh -c 'exec "$@" 2>"$0"' ERRFILE COMMAND...: standard error apart.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", err_file,
                                      "faketime", "-f", std::to_string(utc(when))};
        for (const std::string& word : shell())
            argv.push_back(word);
        argv.insert(argv.end(), {script, "-s", spool, "-n", news, "-w", window, "-i", "20", "-u", "hours"});
        argv.insert(argv.end(), options.begin(), options.end());
        write_file(err_file, "");
        if (unprivileged) {
            unsigned user = run_unprivileged(argv, dir);
            EXPECT_EQ(chown(err_file.c_str(), user, user), 0);
            EXPECT_EQ(chown(news.c_str(), user, user), 0);
        }
        const char* path = std::getenv("PATH");
        std::string search = bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
        if (!path_first.empty())
            search = path_first + ":" + search;
        ProcessOptions env;
        env.env = {"FAKETIME_FMT=%s", "PATH=" + search, faketime_asan_options()};
        ProcessResult r = run_process(argv, env);
        return {r.status, r.crashed(), r.out, read_file(err_file)};
    }

    // Another user may be unable to reach the checkout and the build tree
    // (under a directory of mode 700, say): copies the script and the tools
    // into the fixture's directory, which run_unprivileged opens to that
    // user, and points script and bin at the copies.
    void copy_for_others(std::string& script, std::string& bin)
    {
        const std::string own = dir / "own";
        make_dirs(own + "/bin");
        std::string command = "cp " + shell_quote(script) + " " + shell_quote(own);
        for (const char* tool : {"artindex", "unjammer", "duecheck", "hourgate"})
            command += " && cp -p " + shell_quote(bin + "/" + tool) + " " + shell_quote(own + "/bin");
        ASSERT_EQ(run_shell(command).status, 0) << command;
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

    std::string history() const { return exists(news + "/history") ? read_file(news + "/history") : "(none)"; }
    std::string stamp_bytes() const { return exists(stamp) ? read_file(stamp) : "(none)"; }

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
    std::string sweeping() const { return said(lock + " left by a rebuild cut short: sweeping " + news); }
    std::string held() const { return said(mutex + " is held: another run is at work on " + news + ", nothing to do"); }
    std::string left_lock() const
    {
        return said(lock + " was left by a rebuild cut short: the history may be incomplete until the next rebuild " +
                    "(remove " + stamp + " to have the next run inside the window rebuild)");
    }
    std::string rebuilt(int lines) const
    {
        return said("artindex " + spool + " " + news + ": history rebuilt, " + std::to_string(lines) + " lines");
    }
    std::string retry_hint() const
    {
        return said(stamp + " already counts this run: remove it to try again at the next run inside the window");
    }
};

TEST_P(NewsMaintenance, RebuildsOnceAnIntervalInsideTheWindow)
{
    const std::string first_stamp = "1797732000\r\nSun Dec 20 02:00:00 2026\r\n";

    Outcome early = run_at("2026-12-20 01:59:59");
    EXPECT_EQ(early.status, 0);
    EXPECT_EQ(early.out, outside());
    EXPECT_EQ(early.err, "");
    EXPECT_EQ(stamp_bytes(), "(none)") << "outside the window duecheck must not be asked";
    EXPECT_EQ(history(), "(none)");

    Outcome first = run_at("2026-12-20 02:00:00");
    EXPECT_FALSE(first.crashed);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, inside() + due(stamp) + no_lock(news) + rebuilt(5));
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(stamp_bytes(), first_stamp);
    EXPECT_EQ(history_lines(history()), full_history);
    EXPECT_FALSE(exists(lock));

    // A new article shows whether a later run rebuilt.
    write_file(spool + "/rec/arts/2.txt", "Message-ID: <r2@example.com>\r\n");
    const std::string first_history = history();

    Outcome within = run_at("2026-12-20 04:59:59");
    EXPECT_EQ(within.status, 0);
    EXPECT_EQ(within.out, inside() + not_due("Sun Dec 20 02:00:00 2026"));
    EXPECT_EQ(within.err, "");
    EXPECT_EQ(history(), first_history);

    for (const char* when : {"2026-12-20 05:00:00", "2026-12-20 23:00:00"}) {
        Outcome later = run_at(when);
        EXPECT_EQ(later.status, 0) << when;
        EXPECT_EQ(later.out, outside()) << when;
        EXPECT_EQ(later.err, "") << when;
    }
    EXPECT_EQ(stamp_bytes(), first_stamp) << "past the interval but outside the window: the stamp must stay";
    EXPECT_EQ(history(), first_history);

    Outcome next = run_at("2026-12-21 02:00:00");
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out, inside() + due(stamp) + no_lock(news) + rebuilt(6));
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(stamp_bytes(), "1797818400\r\nMon Dec 21 02:00:00 2026\r\n");
    std::vector<std::string> grown = full_history;
    grown.push_back("<r2@example.com>");
    std::sort(grown.begin(), grown.end());
    EXPECT_EQ(history_lines(history()), grown);
}

TEST_P(NewsMaintenance, ClearsTheLockOfARebuildCutShortAndNoOther)
{
    write_file(lock, "");
    write_file(news + "/history", "<c1@example.org>\r\n<c2@exa");
    write_file(spool + "/comp/lang/c/inn.lck", "");

    Outcome r = run_at("2026-12-20 02:30:00");
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, inside() + due(stamp) + sweeping() + "UNJAMMER: deleting '" + lock + "'\n" + rebuilt(5));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(history_lines(history()), full_history);
    EXPECT_TRUE(exists(spool + "/comp/lang/c/inn.lck")) << "only the news directory is swept";
    EXPECT_TRUE(exists(mutex)) << "the script's own lock is no lock of the spool tools";
}

// Statuses 2 and 3, and the "can't update" and "locked" answers, are
// reported and never taken for a "yes".
TEST_P(NewsMaintenance, ReportsWhatEachToolRefused)
{
    const std::string gone = news + "/gone";
    const std::string stamp_dir = news + "/stamp.d";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::function<void()> prepare;
        std::string out;
        std::string err;
        bool stamped;
        bool rebuilt;
    };
    const Case cases[] = {
        {"a window hourgate cannot read",
         {"-w", "8:00"},
         [] {},
         "",
         "HOURGATE: invalid syntax in time range... should be hh:mm-hh:mm\n" + said("hourgate 8:00 failed with status 3"),
         false,
         false},
        {"a unit duecheck refuses",
         {"-u", "weeks"},
         [] {},
         inside(),
         "DUECHECK: unit 'weeks' bad; must be one of days, hours, minutes or seconds\n" +
             said("duecheck " + stamp + " 20 weeks failed with status 3"),
         false,
         false},
        {"a history file that cannot be opened",
         {},
         [&] { make_dirs(news + "/history"); },
         inside() + due(stamp) + no_lock(news),
         "ARTINDEX: Could not open history file '" + news + "/history'\n" + retry_hint() +
             said("artindex " + spool + " " + news + ": the history was not rebuilt, for the reason above"),
         true,
         false},
        {"a mistyped spool directory",
         {"-s", spool + "x"},
         [] {},
         inside() + due(stamp) + no_lock(news),
         "ARTINDEX: Could not open spool directory '" + spool + "x'\n" + retry_hint() +
             said("artindex " + spool + "x " + news + ": the history was not rebuilt, for the reason above"),
         true,
         false},
        {"a lock the sweep cannot clear",
         {},
         [&] { make_dirs(lock); },
         inside() + due(stamp) + sweeping(),
         "ARTINDEX: Could not lock history file '" + news + "\\history'\n" + retry_hint() +
             said("artindex " + spool + " " + news + ": " + lock +
                  " is held, by a rebuild still running or one that unjammer could not clear"),
         true,
         false},
        {"a missing news directory",
         {"-n", gone},
         [] {},
         "",
         said("cannot open " + gone + "/maintenance.lock (is " + gone + " a writable directory?)"),
         false,
         false},
        {"a stamp file that cannot be written",
         {"-f", stamp_dir},
         [&] { make_dirs(stamp_dir); },
         inside() + due(stamp_dir) + no_lock(news) + rebuilt(5),
         "DUECHECK: can't update '" + stamp_dir + "'\n" +
             said("the stamp file cannot be written: every run inside the window rebuilds until it can"),
         false,
         true},
    };
    for (const Case& c : cases) {
        run_shell("rm -rf " + shell_quote(news));
        make_dirs(news);
        c.prepare();
        Outcome r = run_at("2026-12-20 02:30:00", c.options);
        EXPECT_FALSE(r.crashed) << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(exists(stamp), c.stamped) << c.what;
        if (c.rebuilt)
            EXPECT_EQ(history_lines(history()), full_history) << c.what;
        else
            EXPECT_FALSE(regular_file(news + "/history")) << c.what;
        EXPECT_FALSE(regular_file(lock)) << c.what << ": a lock file was left behind";
    }
}

TEST_P(NewsMaintenance, ReportsArticlesPassedOver)
{
    std::string unreadable = spool + "/comp/lang/c/2.txt";
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    Outcome r = run_at("2026-12-20 02:30:00", {}, true);
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, inside() + due(stamp) + no_lock(news) + rebuilt(4));
    EXPECT_EQ(r.err, "ARTINDEX: Could not open '" + unreadable + "'\n" + said("artindex passed over the articles and directories above"));
    std::vector<std::string> rest = full_history;
    rest.erase(std::find(rest.begin(), rest.end(), "<c2@example.org>"));
    EXPECT_EQ(history_lines(history()), rest);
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
        for (const char* when : {"2026-12-21 02:40:00", "2026-12-20 06:00:00"}) {
            Outcome second = run_at(when, {}, false, "stderr.second");
            EXPECT_EQ(second.status, 0) << when;
            EXPECT_EQ(second.out, held()) << when;
            EXPECT_EQ(second.err, "") << when;
            EXPECT_TRUE(exists(lock)) << when << ": the running rebuild's lock was swept";
            EXPECT_EQ(stamp_bytes(), stamp_then) << when;
            EXPECT_EQ(history(), history_then) << when;
        }
    }
    write_file(dir / "go", "");
    Outcome r = first.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, inside() + due(stamp) + no_lock(news) + rebuilt(1));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(lock));
    EXPECT_TRUE(mutex_free());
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
        slow_rebuild();
        auto cut = std::async(std::launch::async, [this] { return run_at("2026-12-20 02:30:00"); });
        pid_t script = rebuild_started();
        EXPECT_NE(script, 0) << c.name << ": the rebuild never started";
        if (script != 0)
            EXPECT_EQ(kill(script, c.signal), 0) << c.name;
        else
            write_file(dir / "go", "");
        Outcome r = cut.get();
        EXPECT_EQ(r.status, 128 + c.signal) << c.name;
        EXPECT_EQ(r.out, inside() + due(stamp) + no_lock(news)) << c.name;
        EXPECT_EQ(r.err, said(std::string("the rebuild was cut short by SIG") + c.name + ": " + news +
                              "/history is incomplete") +
                             said(stamp + " removed: the next run inside the window rebuilds"))
            << c.name;
        EXPECT_EQ(stamp_bytes(), "(none)") << c.name;
        EXPECT_TRUE(exists(lock)) << c.name << ": the stopped rebuild's lock";
        if (exists(dir / "rebuild.pid")) {
            pid_t rebuild = static_cast<pid_t>(std::stol(read_file(dir / "rebuild.pid")));
            EXPECT_NE(kill(rebuild, 0), 0) << c.name << ": the rebuild still runs";
        }
        EXPECT_TRUE(mutex_free()) << c.name;
        remove((dir / "go").c_str());

        // Ten minutes later the job is due again and mends the history.
        path_first.clear();
        Outcome next = run_at("2026-12-20 02:40:00");
        EXPECT_EQ(next.status, 0) << c.name;
        EXPECT_EQ(next.out, inside() + due(stamp) + sweeping() + "UNJAMMER: deleting '" + lock + "'\n" + rebuilt(5))
            << c.name;
        EXPECT_EQ(next.err, "") << c.name;
        EXPECT_EQ(history_lines(history()), full_history) << c.name;
    }
}

TEST_P(NewsMaintenance, LockLeftByACutShortRebuildIsToldWhileNotDue)
{
    ASSERT_EQ(run_at("2026-12-20 02:00:00").status, 0);
    // A rebuild killed with its script (SIGKILL, a crash of the machine).
    write_file(lock, "");
    write_file(news + "/history", "<c1@example.org>\r\n<c2@exa");
    const std::string cut_history = history();

    Outcome within = run_at("2026-12-20 02:30:00");
    EXPECT_EQ(within.status, 1);
    EXPECT_EQ(within.out, inside() + not_due("Sun Dec 20 02:00:00 2026"));
    EXPECT_EQ(within.err, left_lock());

    Outcome later = run_at("2026-12-20 06:00:00");
    EXPECT_EQ(later.status, 1);
    EXPECT_EQ(later.out, outside());
    EXPECT_EQ(later.err, left_lock());
    EXPECT_TRUE(exists(lock));
    EXPECT_EQ(history(), cut_history);

    // What the message advises.
    ASSERT_EQ(remove(stamp.c_str()), 0);
    Outcome mended = run_at("2026-12-21 02:10:00");
    EXPECT_EQ(mended.status, 0);
    EXPECT_EQ(mended.out, inside() + due(stamp) + sweeping() + "UNJAMMER: deleting '" + lock + "'\n" + rebuilt(5));
    EXPECT_EQ(mended.err, "");
    EXPECT_EQ(history_lines(history()), full_history);
}

std::string shell_name(const testing::TestParamInfo<const char*>& info)
{
    std::string name = info.param;
    return name.substr(0, name.find(' '));
}

INSTANTIATE_TEST_SUITE_P(Shells, NewsMaintenance, testing::Values("dash", "bash", "busybox sh"), shell_name);

}  // namespace
