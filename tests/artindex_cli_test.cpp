#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process.h"

namespace {

ProcessResult artindex(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{tool_path("artindex")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

#ifndef _WIN32
// Puts the tool before args, run as a user other than root when the tests
// run as root (permission bits do not stop root), and gives that user what
// it must write. The tool is run from a copy in dir: the build may lie in
// a directory that only its owner can enter.
void as_another_user(const TempDir& dir, std::vector<std::string>& args, const std::vector<std::string>& owned)
{
    std::string tool = tool_path("artindex");
    if (geteuid() == 0) {
        std::string copy = dir / ".tool/artindex";
        std::filesystem::create_directories(dir / ".tool");
        std::filesystem::copy_file(tool, copy, std::filesystem::copy_options::overwrite_existing);
        chmod((dir / ".tool").c_str(), 0755);
        chmod(copy.c_str(), 0755);
        tool = copy;
    }
    args.insert(args.begin(), tool);
    unsigned user = run_unprivileged(args, dir);
    for (const std::string& path : owned)
        EXPECT_EQ(chown(path.c_str(), user, user), 0) << path;
}
#else
void as_another_user(const TempDir&, std::vector<std::string>& args, const std::vector<std::string>&)
{
    args.insert(args.begin(), tool_path("artindex"));
}
#endif

struct ArtindexTree : ::testing::Test {
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";
    std::string history = news + "/history";
    std::string lock = news + "/history.lck";
    void SetUp() override
    {
        make_dirs(spool);
        make_dirs(news);
    }
};

TEST_F(ArtindexTree, WrongArgumentCountsGiveTheUsage)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {spool}, {spool, news, news}, {spool, news, "x", "y"}}) {
        ProcessResult r = artindex(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "ARTINDEX: Correct usage is 'artindex spooldir newsdir'\n");
        EXPECT_FALSE(exists(lock));
        EXPECT_FALSE(exists(history));
    }
}

TEST_F(ArtindexTree, HeldLockTouchesNothing)
{
    write_file(lock, "");
    write_file(history, "old\r\n");
    write_file(spool + "/a.txt", "Message-ID: <a>\n");
    ProcessResult r = artindex({spool, news});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ARTINDEX: Could not lock history file '" + news + "\\history'\n");
    EXPECT_EQ(read_file(history), "old\r\n");
    EXPECT_TRUE(exists(lock));
}

TEST_F(ArtindexTree, NewsDirectoryThatCannotHoldTheLock)
{
    for (const std::string& missing : {dir / "absent", std::string()}) {
        ProcessResult r = artindex({spool, missing});
        EXPECT_EQ(r.status, 1) << missing;
        EXPECT_EQ(r.out, "ARTINDEX: Could not lock history file '" + missing + "\\history'\n");
        EXPECT_FALSE(exists(missing)) << missing;
    }
    EXPECT_FALSE(exists("/history.lck"));
}

TEST_F(ArtindexTree, HistoryThatCannotBeOpenedReleasesTheLock)
{
    make_dirs(history);
    ProcessResult r = artindex({spool, news});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "ARTINDEX: Could not open history file '" + news + "/history'\n");
    EXPECT_FALSE(exists(lock));
}

TEST_F(ArtindexTree, FullDiskIsAFailureAndReleasesTheLock)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX links and /dev/full";
#else
    ASSERT_EQ(symlink("/dev/full", history.c_str()), 0);
    write_file(spool + "/a.txt", "Message-ID: <a>\n");
    ProcessResult r = artindex({spool, news});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "ARTINDEX: Could not write history file '" + news + "/history'\n");
    EXPECT_FALSE(exists(lock));
#endif
}

TEST_F(ArtindexTree, EmptySpoolGivesAnEmptyHistory)
{
    write_file(history, "old\r\n");
    ProcessResult r = artindex({spool, news});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(history), "");
    EXPECT_FALSE(exists(lock));
}

// One spool argument that the run meets, and what the run must leave.
struct SpoolCase {
    const char* what;
    // Makes the tree under the test's directory and gives the argument.
    std::function<std::string(const TempDir& dir)> make;
    bool unprivileged;  // run as another user, so that permission bits count
    bool lock_held;     // a lock is there before the run
    int status;
    std::string out;    // "@" stands for the spool argument
    std::string history;
    std::vector<std::string> news;  // the news directory's entries afterwards
};

std::vector<SpoolCase> spool_cases()
{
    const std::string refused = "ARTINDEX: Could not open spool directory '@'\n";
    const std::vector<std::string> alone{"history"};
    std::vector<SpoolCase> cases{
        {"missing", [](const TempDir& dir) { return dir / "sopol"; }, false, false, 3, refused, "old\r\n", alone},
        {"plain file",
         [](const TempDir& dir) {
             write_file(dir / "plain.txt", "Message-ID: <plain>\n");
             return dir / "plain.txt";
         },
         false, false, 3, refused, "old\r\n", alone},
        {"empty string", [](const TempDir&) { return std::string(); }, false, false, 3, refused, "old\r\n", alone},
        {"lock held and spool missing", [](const TempDir& dir) { return dir / "sopol"; }, false, true, 1,
         "ARTINDEX: Could not lock history file '#\\history'\n", "old\r\n", {"history", "history.lck"}},
    };
#ifndef _WIN32
    std::vector<SpoolCase> posix{
        {"dangling link",
         [](const TempDir& dir) {
             symlink("gone", (dir / "link").c_str());
             return dir / "link";
         },
         false, false, 3, refused, "old\r\n", alone},
        {"link to a spool",
         [](const TempDir& dir) {
             write_file(dir / "real/a.txt", "Message-ID: <a>\n");
             symlink("real", (dir / "link").c_str());
             return dir / "link";
         },
         false, false, 0, "", "<a>\r\n", alone},
        {"spool at mode 000",
         [](const TempDir& dir) {
             write_file(dir / "spool/a.txt", "Message-ID: <a>\n");
             chmod((dir / "spool").c_str(), 0);
             return dir / "spool";
         },
         true, false, 3, refused, "old\r\n", alone},
        {"group directory at mode 000",
         [](const TempDir& dir) {
             write_file(dir / "spool/a.txt", "Message-ID: <a>\n");
             write_file(dir / "spool/g/b.txt", "Message-ID: <b>\n");
             write_file(dir / "spool/h/c.txt", "Message-ID: <c>\n");
             chmod((dir / "spool/g").c_str(), 0);
             return dir / "spool";
         },
         true, false, 0, "ARTINDEX: Could not open '@/g'\n", "<a>\r\n<c>\r\n", alone},
    };
    cases.insert(cases.end(), posix.begin(), posix.end());
#endif
    return cases;
}

std::string with(std::string text, char mark, const std::string& value)
{
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, 1, value);
    return text;
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ArtindexSpool, OnlyASpoolDirectoryThatOpensLetsTheHistoryBeEmptied)
{
    for (const SpoolCase& c : spool_cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string news = dir / "news";
        write_file(news + "/history", "old\r\n");
        if (c.lock_held)
            write_file(news + "/history.lck", "");
        std::string spool = c.make(dir);
        std::vector<std::string> argv{spool, news};
        if (c.unprivileged)
            as_another_user(dir, argv, {news, news + "/history"});
        else
            argv.insert(argv.begin(), tool_path("artindex"));
        ProcessResult r = run_process(argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, with(with(c.out, '@', spool), '#', news));
        EXPECT_EQ(read_file(news + "/history"), c.history);
        EXPECT_EQ(entries(news), c.news);
    }
}

TEST_F(ArtindexTree, WritesEveryValueInWalkOrderAsDosText)
{
    write_file(spool + "/a.txt", "Path: x\r\nMessage-ID: <one@a>\r\nSubject: s\r\n\r\nbody\r\nmessage-id:  <two@a> \r\n");
    write_file(spool + "/g/b.TXT", "Message-ID: <b>\nMessage-ID:\n");
    write_file(spool + "/g/h/c.txt", "Message-ID: <c>");
    write_file(spool + "/g/h/notes.doc", "Message-ID: <never>\n");
    write_file(spool + "/g/.hidden.txt", "Message-ID: <never>\n");
    ProcessResult r = artindex({spool, news});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(history), "<one@a>\r\n<two@a> \r\n<b>\r\n<c>\r\n");
    EXPECT_FALSE(exists(lock));
}

TEST_F(ArtindexTree, ArticlesThatCannotBeReadAreReportedAndTheRunGoesOn)
{
#ifdef _WIN32
    GTEST_SKIP() << "permission bits and setpriv";
#else
    write_file(spool + "/a.txt", "Message-ID: <a>\n");
    write_file(spool + "/closed/b.txt", "Message-ID: <b>\n");
    write_file(spool + "/open/c.txt", "Message-ID: <c>\n");
    chmod((spool + "/a.txt").c_str(), 0);
    chmod((spool + "/closed").c_str(), 0);
    std::vector<std::string> argv{spool, news};
    as_another_user(dir, argv, {news});
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ARTINDEX: Could not open '" + spool + "/a.txt'\nARTINDEX: Could not open '" + spool + "/closed'\n");
    EXPECT_EQ(read_file(history), "<c>\r\n");
    EXPECT_FALSE(exists(lock));
#endif
}

TEST_F(ArtindexTree, NewsDirectoryInsideTheSpool)
{
    std::string inner = spool + "/news";
    write_file(spool + "/a.txt", "Message-ID: <a>\n");
    make_dirs(inner);
    ProcessResult r = artindex({spool, inner});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(inner + "/history"), "<a>\r\n");
}

TEST_F(ArtindexTree, DeepTreeUnderALowDescriptorLimit)
{
#ifdef _WIN32
    GTEST_SKIP() << "ulimit";
#else
    std::string path = spool;
    std::string expected;
    for (int level = 0; level < 120; ++level) {
        path += "/d";
        write_file(path + "/a.txt", "Message-ID: <" + std::to_string(level) + ">\n");
        expected += "<" + std::to_string(level) + ">\r\n";
    }
    ProcessResult r = run_shell(descriptor_limit(16) + " && exec " + shell_quote(tool_path("artindex")) + " " +
                                shell_quote(spool) + " " + shell_quote(news));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(history), expected);
#endif
}

TEST_F(ArtindexTree, TreeDeeperThanAPathMayBeLong)
{
#ifdef _WIN32
    GTEST_SKIP() << "openat and mkdirat; Windows has a deep-tree test of its own";
#else
    // Built by relative steps: no single path could name the bottom.
    std::string name(200, 'n');
    int fd = open(spool.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < 30; ++level) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    int article = openat(fd, "a.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(article, "Message-ID: <bottom>\n", 21), 21);
    close(article);
    close(fd);
    ProcessResult r = artindex({spool, news});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(history), "<bottom>\r\n");
#endif
}

}  // namespace
