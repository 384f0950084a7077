#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "process.h"

namespace {

ProcessResult unjammer(const std::vector<std::string>& args, const ProcessOptions& options = {})
{
    std::vector<std::string> argv{tool_path("unjammer")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

[[maybe_unused]] std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

const char usage[] = "UNJAMMER: Correct usage is 'unjammer spooldir'\n";

struct SweepCase {
    std::vector<std::string> args;  // "DIR" stands for the spool directory
    int status;
    bool swept;
    bool usage;
};

TEST(Unjammer, ArgumentsAndTheOption)
{
    const SweepCase cases[] = {
        {{}, 2, false, true},
        {{"-v"}, 2, false, true},
        {{"DIR", "-v"}, 2, false, true},
        {{"-V", "DIR"}, 2, false, true},
        {{"-v", "-v", "DIR"}, 2, false, true},
        {{"DIR", "DIR"}, 2, false, true},
        {{"-v", "DIR", "DIR"}, 2, false, true},
        {{"DIR"}, 0, true, false},
        {{"-v", "DIR"}, 0, true, false},
        {{"-V"}, 0, false, false},     // a spool directory of that name
        {{"-v", "-v"}, 0, false, false},  // the second is the spool directory
        {{"-verbose", "DIR"}, 2, false, true},
    };
    for (const SweepCase& c : cases) {
        TempDir dir;
        write_file(dir / "spool/history.lck", "");
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& a : c.args) {
            args.push_back(a == "DIR" ? dir / "spool" : a);
            shown += a + " ";
        }
        ProcessOptions in_dir;
        in_dir.cwd = dir.path();
        ProcessResult r = unjammer(args, in_dir);
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(exists(dir / "spool/history.lck"), !c.swept) << shown;
        std::string expected;
        if (c.usage)
            expected = usage;
        else if (c.swept && c.args[0] == "-v")
            expected = "UNJAMMER: deleting '" + dir / "spool/history.lck'\n";
        EXPECT_EQ(r.out, expected) << shown;
    }
}

TEST(Unjammer, AnnouncesEachLockWithThePathAsWalked)
{
    TempDir dir;
    write_file(dir / "spool/TOP.LCK", "");
    write_file(dir / "spool/a/b/c/d/batch.lck", "");
    write_file(dir / "spool/a/art.txt", "x");
    ProcessOptions in_dir;
    in_dir.cwd = dir.path();
    ProcessResult r = unjammer({"-v", "spool"}, in_dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "UNJAMMER: deleting 'spool/TOP.LCK'\nUNJAMMER: deleting 'spool/a/b/c/d/batch.lck'\n");
    EXPECT_FALSE(exists(dir / "spool/TOP.LCK"));
    EXPECT_FALSE(exists(dir / "spool/a/b/c/d/batch.lck"));
    EXPECT_TRUE(exists(dir / "spool/a/art.txt"));
}

TEST(Unjammer, SweepsOnlyVisibleRegularLockFilesInsideTheTree)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX links; the Windows attributes have tests of their own";
#else
    TempDir dir;
    std::string spool = dir / "spool";
    write_file(spool + "/g/one.lck", "");
    write_file(spool + "/g/readonly.lck", "");
    chmod((spool + "/g/readonly.lck").c_str(), 0444);
    write_file(spool + "/.hidden.lck", "");
    write_file(spool + "/.group/inner.lck", "");
    write_file(spool + "/dir.lck/inner.lck", "");
    write_file(spool + "/keep.txt", "");
    write_file(spool + "/keep.lck.bak", "");
    write_file(spool + "/lck", "");
    write_file(dir / "outside/far.lck", "");
    ASSERT_EQ(symlink("../outside", (spool + "/out").c_str()), 0);
    ASSERT_EQ(symlink("../outside/far.lck", (spool + "/link.lck").c_str()), 0);
    ProcessResult r = unjammer({"-v", spool});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{
                                       "UNJAMMER: deleting '" + spool + "/dir.lck/inner.lck'",
                                       "UNJAMMER: deleting '" + spool + "/g/one.lck'",
                                       "UNJAMMER: deleting '" + spool + "/g/readonly.lck'",
                                   }));
    for (const char* gone : {"/g/one.lck", "/g/readonly.lck", "/dir.lck/inner.lck"})
        EXPECT_FALSE(exists(spool + gone)) << gone;
    for (const char* kept : {"/.hidden.lck", "/.group/inner.lck", "/dir.lck", "/keep.txt", "/keep.lck.bak", "/lck",
                             "/out", "/link.lck"})
        EXPECT_TRUE(exists(spool + kept)) << kept;
    EXPECT_TRUE(exists(dir / "outside/far.lck"));
#endif
}

TEST(Unjammer, NothingToSweepIsQuietSuccess)
{
    TempDir dir;
    write_file(dir / "plain", "");
    make_dirs(dir / "empty");
    write_file(dir / "quiet/a.lck", "");
    for (const std::string& top : {dir / "missing", dir / "plain", dir / "empty", std::string()}) {
        ProcessResult r = unjammer({"-v", top});
        EXPECT_EQ(r.status, 0) << top;
        EXPECT_EQ(r.out, "") << top;
    }
    ProcessResult r = unjammer({dir / "quiet"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(dir / "quiet/a.lck"));
}

TEST(Unjammer, LockThatCannotBeDeletedStaysAndTheSweepGoesOn)
{
#ifdef _WIN32
    GTEST_SKIP() << "permission bits and setpriv; Windows tests a read-only lock";
#else
    TempDir dir;
    write_file(dir / "spool/a/stuck.lck", "");
    write_file(dir / "spool/b/free.lck", "");
    std::vector<std::string> argv{tool_path("unjammer"), "-v", dir / "spool"};
    unsigned user = run_unprivileged(argv, dir);
    ASSERT_EQ(chown((dir / "spool/b").c_str(), user, user), 0);
    chmod((dir / "spool/a").c_str(), 0555);
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{"UNJAMMER: deleting '" + dir / "spool/a/stuck.lck'",
                                                             "UNJAMMER: deleting '" + dir / "spool/b/free.lck'"}));
    EXPECT_TRUE(exists(dir / "spool/a/stuck.lck"));
    EXPECT_FALSE(exists(dir / "spool/b/free.lck"));
#endif
}

TEST(Unjammer, DeepTreeUnderALowDescriptorLimit)
{
#ifdef _WIN32
    GTEST_SKIP() << "ulimit and find";
#else
    TempDir dir;
    std::string path = dir / "spool";
    for (int level = 0; level < 100; ++level) {
        path += "/d";
        write_file(path + "/x.lck", "");
    }
    ProcessResult r = run_shell(descriptor_limit(16) + " && exec " + shell_quote(tool_path("unjammer")) + " " +
                                shell_quote(dir / "spool"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run_shell("find " + shell_quote(dir / "spool") + " -name '*.lck' | wc -l").out, "0\n");
#endif
}

TEST(Unjammer, ClearsTheLockLeftByAnInterruptedRebuild)
{
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = spool + "/news";
    write_file(spool + "/g/a.txt", "Message-ID: <a>\n");
    write_file(news + "/history.lck", "");
    std::vector<std::string> rebuild{tool_path("artindex"), spool, news};
    EXPECT_EQ(run_process(rebuild).status, 1);
    EXPECT_EQ(unjammer({spool}).status, 0);
    EXPECT_FALSE(exists(news + "/history.lck"));
    EXPECT_EQ(run_process(rebuild).status, 0);
    EXPECT_EQ(read_file(news + "/history"), "<a>\r\n");
    EXPECT_FALSE(exists(news + "/history.lck"));
}

}  // namespace
