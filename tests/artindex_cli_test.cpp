/*
 * Runs artindex as a separate process and compares its exit status, its exact output and what it
 * leaves in the news directory. Fixture cases start from empty spool and news directories, while
 * the table cases build a fresh tree for each row. Together they fix the order of a run: argument
 * count (status 2), lock (status 1), spool directory (status 3), and only then the emptying of the
 * history. A run that ends after taking the lock must have removed it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "artindex_tree.h"
#include "about_cli.h"
#include "process.h"

namespace {

TEST_F(ArtindexTree, WrongArgumentCountsGiveTheUsage)
{
    // Only the first element names its type: the loop deduces the list's type from it, and the
    // bare braced lists convert to it.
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
    // An empty news directory would put the lock at "/history.lck" if the name were simply
    // appended, hence the look at the root after the loop.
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
    // A directory in the history's place makes the open fail even for root, whom permission bits
    // would not stop. The lock is already held by then.
    make_dirs(history);
    ProcessResult r = artindex({spool, news});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "ARTINDEX: Could not open history file '" + news + "/history'\n");
    EXPECT_FALSE(exists(lock));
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

TEST(ArtindexSpool, OnlyASpoolDirectoryThatOpensLetsTheHistoryBeEmptied)
{
    const std::string refused = "ARTINDEX: Could not open spool directory '@'\n";
    const std::vector<std::string> alone{"history"};
    // The last row has two faults at once, and status 1 shows that the lock is tried before the
    // spool is looked at.
    expect_spool_cases({
        {"missing", [](const TempDir& dir) { return dir / "sopol"; }, false, 3, refused, "old\r\n", alone},
        {"plain file",
         [](const TempDir& dir) {
             write_file(dir / "plain.txt", "Message-ID: <plain>\n");
             return dir / "plain.txt";
         },
         false, 3, refused, "old\r\n", alone},
        {"empty string", [](const TempDir&) { return std::string(); }, false, 3, refused, "old\r\n", alone},
        {"lock held and spool missing",
         [](const TempDir& dir) { return dir / "sopol"; },
         true,
         1,
         "ARTINDEX: Could not lock history file '#\\history'\n",
         "old\r\n",
         {"history", "history.lck"}},
    });
}

TEST_F(ArtindexTree, WritesEveryValueInWalkOrderAsDosText)
{
    // The second id stands in the body under a lower-case name: spaces before a value are dropped,
    // the one after it is kept.
    write_file(spool + "/a.txt",
               "Path: x\r\nMessage-ID: <one@a>\r\nSubject: s\r\n\r\nbody\r\nmessage-id:  <two@a> \r\n");
    // The upper-case extension counts, and the empty value adds no line to the history.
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

TEST_F(ArtindexTree, NewsDirectoryInsideTheSpool)
{
    // The walk can meet the lock and the history of its own run here; neither may add a line.
    std::string inner = spool + "/news";
    write_file(spool + "/a.txt", "Message-ID: <a>\n");
    make_dirs(inner);
    ProcessResult r = artindex({spool, inner});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(inner + "/history"), "<a>\r\n");
}

// --help and --version alone; beside another argument each is the spool
// or news directory it always was.
TEST(ArtindexCli, HelpAndVersionAloneAndOtherwiseAsEver)
{
    const std::string usage = "ARTINDEX: Correct usage is 'artindex spooldir newsdir'\n";
    // Two words make a spool and a news directory: "--version" "--help" succeeds because both
    // directories exist in the working directory, while "x" does not and fails at the lock.
    expect_about_rows("artindex", {
                                      {{"--help"}, Answer::help, 0, ""},
                                      {{"--version"}, Answer::version, 0, ""},
                                      {{"--help", "x"}, Answer::own, 1, "ARTINDEX: Could not lock history file 'x\\history'\n"},
                                      {{"--version", "--help"}, Answer::own, 0, ""},
                                      {{"--help", "--version", "x"}, Answer::own, 2, usage},
                                      {{"-h"}, Answer::own, 2, usage},
                                      {{"--Version"}, Answer::own, 2, usage},
                                  });
}

}  // namespace
