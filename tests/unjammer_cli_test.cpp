/*
 * Runs unjammer as a child process on small trees in temporary directories and checks its exit
 * status, its complete standard output and which files are left. Each call goes through a helper
 * that puts the tool's path before the arguments and hands them to run_process. Lock files are
 * planted before a run and looked for after it, so a test sees both what was announced and what
 * was really deleted. The last test passes a table of rows to expect_about_rows instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "about_cli.h"
#include "process.h"

namespace {

ProcessResult unjammer(const std::vector<std::string>& args, const ProcessOptions& options = {})
{
    std::vector<std::string> argv{tool_path("unjammer")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

const char usage[] = "UNJAMMER: Correct usage is 'unjammer spooldir'\n";

// One command line and its outcome. Status 0 with swept false means that the arguments were
// accepted but named some directory other than the one with the lock.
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
        // A sweep deletes the lock, so each case needs a tree of its own.
        TempDir dir;
        write_file(dir / "spool/history.lck", "");
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& a : c.args) {
            args.push_back(a == "DIR" ? dir / "spool" : a);
            shown += a + " ";
        }
        ProcessOptions in_dir;
        // Cases such as {"-V"} name a relative directory. Running in the fresh directory, which
        // holds only "spool", makes sure that nothing of that name is there.
        in_dir.cwd = dir.path();
        ProcessResult r = unjammer(args, in_dir);
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(exists(dir / "spool/history.lck"), !c.swept) << shown;
        std::string expected;
        // The usage branch comes first, so args[0] is read only for swept cases, which have at
        // least one argument. "/" binds tighter than "+", so the closing quote and line feed
        // travel through TempDir's operator as part of the relative path. A sweep without -v
        // expects no output.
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
    // The upper-case name checks that the suffix matches in either case, and the lock four
    // directories down that the walk descends. art.txt must survive.
    write_file(dir / "spool/TOP.LCK", "");
    write_file(dir / "spool/a/b/c/d/batch.lck", "");
    write_file(dir / "spool/a/art.txt", "x");
    ProcessOptions in_dir;
    in_dir.cwd = dir.path();
    // The argument is relative, so the expected lines start with "spool/" and not with the
    // temporary directory.
    ProcessResult r = unjammer({"-v", "spool"}, in_dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "UNJAMMER: deleting 'spool/TOP.LCK'\nUNJAMMER: deleting 'spool/a/b/c/d/batch.lck'\n");
    EXPECT_FALSE(exists(dir / "spool/TOP.LCK"));
    EXPECT_FALSE(exists(dir / "spool/a/b/c/d/batch.lck"));
    EXPECT_TRUE(exists(dir / "spool/a/art.txt"));
}

TEST(Unjammer, NothingToSweepIsQuietSuccess)
{
    TempDir dir;
    write_file(dir / "plain", "");
    make_dirs(dir / "empty");
    write_file(dir / "quiet/a.lck", "");
    // A missing directory, a plain file, an empty directory and an empty argument each give status
    // 0 and no line, even with -v.
    for (const std::string& top : {dir / "missing", dir / "plain", dir / "empty", std::string()}) {
        ProcessResult r = unjammer({"-v", top});
        EXPECT_EQ(r.status, 0) << top;
        EXPECT_EQ(r.out, "") << top;
    }
    // Here there is a lock to delete, but without -v it goes unannounced.
    ProcessResult r = unjammer({dir / "quiet"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(dir / "quiet/a.lck"));
}

TEST(Unjammer, ClearsTheLockLeftByAnInterruptedRebuild)
{
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = spool + "/news";
    write_file(spool + "/g/a.txt", "Message-ID: <a>\n");
    // Stands in for the lock of a rebuild that was cut short.
    write_file(news + "/history.lck", "");
    std::vector<std::string> rebuild{tool_path("artindex"), spool, news};
    // The same command runs twice, so the lock is the only difference: status 1 while it exists, 0
    // once it is gone.
    EXPECT_EQ(run_process(rebuild).status, 1);
    // Only the spool is named; the lock is found because news lies below it.
    EXPECT_EQ(unjammer({spool}).status, 0);
    EXPECT_FALSE(exists(news + "/history.lck"));
    EXPECT_EQ(run_process(rebuild).status, 0);
    // The article ends its line with LF, yet the history entry is expected with CR LF.
    EXPECT_EQ(read_file(news + "/history"), "<a>\r\n");
    EXPECT_FALSE(exists(news + "/history.lck"));
}

// --help and --version alone; with -v, or beside another argument, each
// is the spool directory it always was.
TEST(Unjammer, HelpAndVersionAloneAndOtherwiseAsEver)
{
    // Rows with -v expect the option's text as the directory in the announcement, as in
    // '--help/a.lck'. Two arguments without a leading -v are a usage error with status 2. "--HELP"
    // is expected to be an ordinary directory name, so the match is case-sensitive.
    expect_about_rows("unjammer", {
                                      {{"--help"}, Answer::help, 0, ""},
                                      {{"--version"}, Answer::version, 0, ""},
                                      {{"-v", "--help"}, Answer::own, 0, "UNJAMMER: deleting '--help/a.lck'\n"},
                                      {{"-v", "--version"}, Answer::own, 0, "UNJAMMER: deleting '--version/a.lck'\n"},
                                      {{"--help", "--version"}, Answer::own, 2, usage},
                                      {{"--version", "x"}, Answer::own, 2, usage},
                                      {{"--HELP"}, Answer::own, 0, ""},
                                      {{"-V"}, Answer::own, 0, ""},
                                      {{"-v", "-v"}, Answer::own, 0, ""},
                                  });
}

}  // namespace
