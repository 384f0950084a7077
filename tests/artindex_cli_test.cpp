#include <gtest/gtest.h>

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

TEST_F(ArtindexTree, EmptyOrMissingSpoolGivesAnEmptyHistory)
{
    for (const std::string& top : {spool, dir / "absent", std::string()}) {
        write_file(history, "old\r\n");
        ProcessResult r = artindex({top, news});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(history), "");
        EXPECT_FALSE(exists(lock));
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
    std::vector<std::string> argv{tool_path("artindex"), spool, news};
    unsigned user = run_unprivileged(argv, dir);
    ASSERT_EQ(chown(news.c_str(), user, user), 0);
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ARTINDEX: Could not open '" + spool + "/a.txt'\n");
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
