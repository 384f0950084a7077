// Runs that are killed, that overlap, and that cannot write their messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "harness.h"
#include "process.h"

namespace {

// A spool whose history is well over one buffer of the history writer.
void write_spool(const std::string& spool, int articles)
{
    for (int i = 0; i < articles; ++i) {
        std::string text = "Path: x\n";
        for (int line = 0; line < 20; ++line)
            text += "Message-ID: <" + std::to_string(i) + "." + std::to_string(line) + "-padding-padding@example>\n";
        write_file(spool + "/g" + std::to_string(i % 9) + "/h" + std::to_string(i % 4) + "/" + std::to_string(i) +
                       ".txt",
                   text);
    }
}

std::string reference_history(const TempDir& dir, const std::string& spool)
{
    make_dirs(dir / "reference");
    ProcessResult r = run(tool_launch("artindex", {spool, dir / "reference"}));
    EXPECT_EQ(r.status, 0);
    return read_file(dir / "reference/history");
}

TEST(Runs, KilledRebuildLeavesItsLockUntilTheSweep)
{
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";
    std::string lock = news + "/history.lck";
    write_spool(spool, 200);
    make_dirs(news);
    const std::string full = reference_history(dir, spool);
    ASSERT_GT(full.size(), 2u * 64 * 1024);

    // Killed mid-walk, once the first part of the history is on disk.
    Launch rebuild = tool_launch("artindex", {spool, news});
    Launch doomed = rebuild;
    doomed.env = shim_env("", "write:2");
    Running child = start(doomed);
    ASSERT_TRUE(wait_until_stopped(child));
    kill(child.pid, SIGKILL);
    ProcessResult killed = finish(child);
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_TRUE(exists(lock));
    // Left behind, not held: what tells it from the lock of a running rebuild.
    EXPECT_EQ(run_shell("flock -n " + shell_quote(lock) + " true").status, 0);
    const std::string partial = read_file(news + "/history");
    EXPECT_FALSE(partial.empty());
    EXPECT_LT(partial.size(), full.size());
    EXPECT_EQ(full.compare(0, partial.size(), partial), 0);

    ProcessResult refused = run(rebuild);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "ARTINDEX: Could not lock history file '" + news + "\\history'\n");
    EXPECT_TRUE(read_file(news + "/history") == partial);
    EXPECT_TRUE(exists(lock));

    ProcessResult swept = run(tool_launch("unjammer", {dir.path()}));
    EXPECT_EQ(swept.status, 0);
    EXPECT_FALSE(exists(lock));

    ProcessResult again = run(rebuild);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_TRUE(same_text(read_file(news + "/history"), full));
    EXPECT_FALSE(exists(lock));
}

TEST(Runs, SixteenRebuildsStartedTogether)
{
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";
    write_spool(spool, 600);
    make_dirs(news);
    const std::string full = reference_history(dir, spool);
    const std::string refused = "ARTINDEX: Could not lock history file '" + news + "\\history'\n";
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<Running> runs;
    for (int i = 0; i < 16; ++i) {
        Launch rebuild = tool_launch("artindex", {spool, news});
        rebuild.gate = gate[0];
        runs.push_back(start(rebuild));
    }
    close(gate[0]);
    close(gate[1]);
    int done = 0;
    for (Running& run : runs) {
        ProcessResult r = finish(run);
        EXPECT_FALSE(r.crashed());
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
        EXPECT_EQ(r.out, r.status == 1 ? refused : "");
        done += r.status == 0;
    }
    EXPECT_GE(done, 1);
    EXPECT_FALSE(exists(news + "/history.lck"));
    EXPECT_TRUE(same_text(read_file(news + "/history"), full));
}

TEST(Runs, SweepWhileARebuildHoldsItsLock)
{
    TempDir dir;
    std::string root = real_path(dir.path());
    std::string spool = root + "/spool";
    std::string news = spool + "/news";
    std::string lock = news + "/history.lck";
    write_spool(spool, 30);
    write_file(spool + "/g1/stale.lck", "");
    make_dirs(news);
    const std::string full = reference_history(dir, spool);

    // The rebuild is stopped at an article, holding its lock (its first
    // reads are of what it learns about the machine, before the lock).
    Launch rebuild = tool_launch("artindex", {spool, news});
    rebuild.env = shim_env("", "read#1@" + spool + "/g0/h0/0.txt");
    Running child = start(rebuild);
    ASSERT_TRUE(wait_until_stopped(child));
    ASSERT_TRUE(exists(lock));
    ProcessResult swept = run(tool_launch("unjammer", {spool}));
    EXPECT_EQ(swept.status, 0);
    EXPECT_EQ(swept.out, "");
    EXPECT_TRUE(exists(lock));
    EXPECT_FALSE(exists(spool + "/g1/stale.lck"));
    resume(child);
    ProcessResult r = finish(child);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_text(read_file(news + "/history"), full));
    EXPECT_FALSE(exists(lock));
}

// With standard output closed, full, or a pipe nobody reads: the same
// statuses, the same work done, and no message in a file the tool writes.
TEST(Runs, StandardOutputThatCannotBeWritten)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;  // "SPOOL", "NEWS" stand for the directories
        const char* fail;               // calls the shim fails, if any
        int status;
        std::string history;            // afterwards; "-" when there is none
    };
    const Case cases[] = {
        {"rebuild with a message", {"artindex", "SPOOL", "NEWS"}, "open@SPOOL/g/b.txt", 0, "<a>\r\n<c>\r\n"},
        {"usage", {"artindex", "SPOOL"}, "", 2, "-"},
        {"lock held", {"artindex", "SPOOL", "NEWS"}, "", 1, "-"},
        {"history not opened", {"artindex", "SPOOL", "NEWS"}, "open@NEWS/history", 3, "-"},
        {"history not written", {"artindex", "SPOOL", "NEWS"}, "write:1-", 3, ""},
        {"sweep", {"unjammer", "-v", "SPOOL"}, "", 0, "-"},
        {"sweep usage", {"unjammer", "-v"}, "", 2, "-"},
        {"window usage", {"hourgate"}, "", 2, "-"},
        {"window syntax", {"hourgate", "8:00"}, "", 3, "-"},
    };
    for (Output output : {Output::closed, Output::full, Output::broken_pipe}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", standard output " +
                         (output == Output::closed ? "closed" : output == Output::full ? "full" : "a broken pipe"));
            TempDir dir;
            std::string root = real_path(dir.path());
            std::string spool = root + "/spool";
            std::string news = root + "/news";
            write_file(spool + "/a.txt", "Message-ID: <a>\n");
            write_file(spool + "/g/b.txt", "Message-ID: <b>\n");
            write_file(spool + "/g/h/c.txt", "Message-ID: <c>\n");
            write_file(spool + "/x.lck", "");
            write_file(spool + "/g/h/y.lck", "");
            make_dirs(news);
            if (std::string(c.what) == "lock held")
                write_file(news + "/history.lck", "");
            auto expand = [&](std::string text) {
                for (const auto& [word, path] : {std::pair{"SPOOL", spool}, std::pair{"NEWS", news}}) {
                    for (std::size_t at; (at = text.find(word)) != std::string::npos;)
                        text.replace(at, std::string(word).size(), path);
                }
                return text;
            };
            std::vector<std::string> args;
            for (std::size_t i = 1; i < c.args.size(); ++i)
                args.push_back(expand(c.args[i]));
            Launch launch = tool_launch(c.args[0], args);
            launch.output = output;
            launch.env = shim_env(expand(c.fail));
            ProcessResult r = run(launch);
            EXPECT_FALSE(r.crashed()) << "signal " << r.signal;
            EXPECT_EQ(r.status, c.status);
            bool swept = std::string(c.what) == "sweep";
            EXPECT_EQ(exists(spool + "/x.lck") || exists(spool + "/g/h/y.lck"), !swept);
            EXPECT_EQ(exists(news + "/history.lck"), std::string(c.what) == "lock held");
            if (c.history != "-") {
                EXPECT_EQ(read_file(news + "/history"), c.history);
            }
        }
    }
}

// When even /dev/null cannot stand in for a closed standard output, the
// history file must still not take its place: the messages of a run with
// every article unreadable would end up in it.
TEST(Runs, ClosedStandardOutputNeverReceivesTheHistory)
{
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";
    for (int i = 0; i < 100; ++i)
        write_file(spool + "/" + std::string(60, 'a') + std::to_string(i) + ".txt", "Message-ID: <a>\n");
    make_dirs(news);
    Launch rebuild = tool_launch("artindex", {spool, news});
    rebuild.output = Output::closed;
    rebuild.env = shim_env("open@/dev/null,read:1-");
    ProcessResult r = run(rebuild);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_text(read_file(news + "/history"), ""));
    EXPECT_FALSE(exists(news + "/history.lck"));
}

}  // namespace
