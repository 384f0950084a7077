#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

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
    std::string err_file = dir / "stderr";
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
    Outcome run_at(const char* when, const std::vector<std::string>& options = {}, bool unprivileged = false)
    {
        // sh -c 'exec "$@" 2>"$0"' ERRFILE COMMAND...: standard error apart.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", err_file,
                                      "faketime", "-f", std::to_string(utc(when))};
        for (const std::string& word : shell())
            argv.push_back(word);
        argv.insert(argv.end(), {NEWS_MAINTENANCE_SCRIPT, "-s", spool, "-n", news, "-w", window, "-i", "20", "-u",
                                 "hours"});
        argv.insert(argv.end(), options.begin(), options.end());
        write_file(err_file, "");
        if (unprivileged) {
            unsigned user = run_unprivileged(argv, dir);
            EXPECT_EQ(chown(err_file.c_str(), user, user), 0);
            EXPECT_EQ(chown(news.c_str(), user, user), 0);
        }
        std::string bin = tool_path("artindex");
        bin.erase(bin.rfind('/'));
        const char* path = std::getenv("PATH");
        ProcessOptions env;
        env.env = {"FAKETIME_FMT=%s", "PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                   faketime_asan_options()};
        ProcessResult r = run_process(argv, env);
        return {r.status, r.crashed(), r.out, read_file(err_file)};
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
             said("artindex " + spool + " " + news + ": the history file cannot be written"),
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
         inside() + due(gone + "/maintenance.stamp") + no_lock(gone),
         "DUECHECK: can't update '" + gone + "/maintenance.stamp'\n" +
             said("the stamp file cannot be written: every run inside the window rebuilds until it can") +
             "ARTINDEX: Could not lock history file '" + gone + "\\history'\n" +
             said("artindex " + spool + " " + gone + ": the lock cannot be made in " + gone +
                  " (is it a writable directory?)"),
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
    EXPECT_EQ(r.err, "ARTINDEX: Could not open '" + unreadable + "'\n" + said("artindex passed over the articles above"));
    std::vector<std::string> rest = full_history;
    rest.erase(std::find(rest.begin(), rest.end(), "<c2@example.org>"));
    EXPECT_EQ(history_lines(history()), rest);
}

std::string shell_name(const testing::TestParamInfo<const char*>& info)
{
    std::string name = info.param;
    return name.substr(0, name.find(' '));
}

INSTANTIATE_TEST_SUITE_P(Shells, NewsMaintenance, testing::Values("dash", "bash", "busybox sh"), shell_name);

}  // namespace
