// Hostile trees: odd names and contents, huge articles, odd files in the
// history's place, and entries that change while the walk is below them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "harness.h"
#include "process.h"

namespace {

const std::vector<std::string> hostile_names = {
    "\x80\xff\xfe", "\xe9t\xe9", "with space", " lead", "-dash", "--", "new\nline", "tab\there", "quote'd",
    "back\\slash", "*.txt", "CR\rhere",
};

// Tells whether text is exactly the given pieces in some order, for output
// whose order is the directory's and whose lines may hold line feeds.
::testing::AssertionResult pieces_in_any_order(std::string text, const std::vector<std::string>& pieces)
{
    std::vector<std::string> sorted = pieces;
    // Longest first, so that no piece is taken for the start of a longer one.
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& piece : sorted) {
        std::size_t at = text.find(piece);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "missing " << ::testing::PrintToString(piece);
        text.erase(at, piece.size());
    }
    if (!text.empty())
        return ::testing::AssertionFailure() << "left over " << ::testing::PrintToString(text);
    return ::testing::AssertionSuccess();
}

TEST(HostileTree, NamesWithAnyBytesAreWalkedAndShownAsTheyAre)
{
    TempDir dir;
    // The spool and news directories themselves look like options.
    std::string root = real_path(dir.path());
    std::string spool = root + "/-spool \xff";
    std::string news = root + "/-news";
    make_dirs(news);
    std::vector<std::string> articles, values, locks;
    for (std::size_t i = 0; i < hostile_names.size(); ++i) {
        const std::string& name = hostile_names[i];
        std::string value = "<" + std::to_string(i) + "@x>";
        for (const std::string& path : {spool + "/" + name + ".txt", spool + "/" + name + "/" + name + ".TXT"}) {
            write_file(path, "Message-ID: " + value + "\n");
            articles.push_back(path);
            values.push_back(value + "\r\n");
        }
        locks.push_back(spool + "/" + name + ".lck");
        locks.push_back(spool + "/" + name + "/" + name + ".LCK");
    }
    Launch rebuild = tool_launch("artindex", {"-spool \xff", "-news"});
    rebuild.cwd = root;
    ProcessResult r = run(rebuild);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(pieces_in_any_order(read_file(news + "/history"), values));

    // Every article fails to read: each message names its path byte for byte.
    Launch failing = tool_launch("artindex", {spool, news});
    failing.env = shim_env("read:1-");
    r = run(failing);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> messages;
    for (const std::string& path : articles)
        messages.push_back("ARTINDEX: Could not read '" + path + "'\n");
    EXPECT_TRUE(pieces_in_any_order(r.out, messages));

    write_file(news + "/history.lck", "");
    r = run(rebuild);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ARTINDEX: Could not lock history file '-news\\history'\n");

    for (const std::string& lock : locks)
        write_file(lock, "");
    r = run(tool_launch("unjammer", {"-v", spool}));
    EXPECT_EQ(r.status, 0);
    messages.clear();
    for (const std::string& lock : locks)
        messages.push_back("UNJAMMER: deleting '" + lock + "'\n");
    EXPECT_TRUE(pieces_in_any_order(r.out, messages));
    for (const std::string& lock : locks)
        EXPECT_FALSE(exists(lock)) << lock;
    for (const std::string& path : articles)
        EXPECT_TRUE(exists(path)) << path;
}

struct ContentCase {
    const char* what;
    std::string bytes;
    std::string history;
};

TEST(HostileTree, ArticlesOfAnyContent)
{
    // Every byte but line feed and Ctrl-Z, over more than one read block.
    std::string noise;
    for (int round = 0; round < 1100; ++round) {
        for (int b = 0; b < 256; ++b) {
            if (b != '\n' && b != 0x1a)
                noise += static_cast<char>(b);
        }
    }
    const std::string binary_value("<\x80\0bin\xff\r>", 9);
    const ContentCase cases[] = {
        {"empty", "", ""},
        {"only CRs", std::string(300000, '\r'), ""},
        {"only Ctrl-Z", std::string(1000, '\x1a'), ""},
        {"Ctrl-Z first", "\x1aMessage-ID: <no>\n", ""},
        {"only line feeds", std::string(300000, '\n'), ""},
        {"binary", noise + "\nMessage-ID: " + binary_value + "\n" + noise + "\nmessage-id:\t<b2>",
         std::string("<\x80\0bin\xff>\r\n", 10) + "<b2>\r\n"},
    };
    for (const ContentCase& c : cases) {
        TempDir dir;
        write_file(dir / "spool/a.txt", c.bytes);
        make_dirs(dir / "news");
        ProcessResult r = run(tool_launch("artindex", {dir / "spool", dir / "news"}));
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(read_file(dir / "news/history"), c.history) << c.what;
    }
}

TEST(HostileTree, HugeArticleIsReadInFlatMemory)
{
    // 200 MB, sparse, with the Message-ID on its last line.
    TempDir dir;
    const std::string tail = "\nMessage-ID: <last@big>\n";
    const off_t size = 200 * 1024 * 1024;
    write_file(dir / "big/a.txt", "Subject: big\n");
    int fd = open((dir / "big/a.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    close(fd);
    write_file(dir / "small/a.txt", "Subject: small" + tail);
    make_dirs(dir / "news");
    ProcessResult small = run(tool_launch("artindex", {dir / "small", dir / "news"}));
    EXPECT_EQ(small.status, 0);
    EXPECT_EQ(read_file(dir / "news/history"), "<last@big>\r\n");
    ProcessResult big = run(tool_launch("artindex", {dir / "big", dir / "news"}));
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(big.out, "");
    EXPECT_EQ(read_file(dir / "news/history"), "<last@big>\r\n");
    EXPECT_LE(big.max_rss_kb, small.max_rss_kb + 1024) << "small run " << small.max_rss_kb << " KB";
}

// What may stand where the history file should be. Only a regular file is
// ever written: everything else is refused before a byte goes anywhere, and
// nothing is created or changed through a link. The history is larger than
// a pipe's buffer, so a FIFO that was written would hold the run for ever.
TEST(HostileTree, OddFilesInTheHistorysPlace)
{
    const char* const kinds[] = {"fifo without a reader", "fifo with a silent reader", "socket",       "directory",
                                 "link to /dev/full",     "link to a file outside",    "dangling link"};
    std::string article;
    for (int i = 0; i < 3000; ++i)
        article += "Message-ID: <" + std::to_string(i) + "-padding-padding@example>\n";
    for (const std::string what : kinds) {
        SCOPED_TRACE(what);
        TempDir dir;
        std::string root = real_path(dir.path());
        std::string news = root + "/news";
        std::string history = news + "/history";
        std::string outside = root + "/outside";
        write_file(dir / "spool/a.txt", article);
        write_file(outside, "not the history\n");
        make_dirs(news);
        int held = -1;  // what the test keeps open while the run goes on
        if (what == "fifo without a reader" || what == "fifo with a silent reader") {
            ASSERT_EQ(mkfifo(history.c_str(), 0644), 0);
            if (what == "fifo with a silent reader")
                held = open(history.c_str(), O_RDONLY | O_NONBLOCK);
        } else if (what == "socket") {
            held = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(history.size(), sizeof address.sun_path);
            history.copy(address.sun_path, history.size());
            ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        } else if (what == "directory") {
            make_dirs(history);
        } else if (what == "link to /dev/full") {
            ASSERT_EQ(symlink("/dev/full", history.c_str()), 0);
        } else if (what == "link to a file outside") {
            ASSERT_EQ(symlink(outside.c_str(), history.c_str()), 0);
        } else {
            ASSERT_EQ(symlink("../made", history.c_str()), 0);
        }
        ProcessResult r = run(tool_launch("artindex", {dir / "spool", news}));
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "ARTINDEX: Could not open history file '" + history + "'\n");
        EXPECT_FALSE(exists(news + "/history.lck"));
        EXPECT_EQ(read_file(outside), "not the history\n");
        EXPECT_FALSE(exists(root + "/made"));
        if (held >= 0)
            close(held);
    }
}

// The walk is stopped just before it opens an article it has listed, the
// article is changed, and the walk goes on.
TEST(HostileTree, ArticleChangedBetweenListingAndOpening)
{
    const char* const changes[] = {"removed", "fifo", "link out", "directory"};
    for (const char* change : changes) {
        TempDir dir;
        std::string root = real_path(dir.path());
        std::string spool = root + "/spool";
        std::string article = spool + "/g/b.txt";
        write_file(spool + "/a.txt", "Message-ID: <a>\n");
        write_file(article, "Message-ID: <b>\n");
        write_file(spool + "/g/h/c.txt", "Message-ID: <c>\n");
        write_file(root + "/outside.txt", "Message-ID: <outside>\n");
        make_dirs(root + "/news");
        Launch rebuild = tool_launch("artindex", {spool, root + "/news"});
        rebuild.env = shim_env("", "open@" + article);
        Running child = start(rebuild);
        ASSERT_TRUE(wait_until_stopped(child)) << change;
        ASSERT_EQ(unlink(article.c_str()), 0);
        std::string what = change;
        if (what == "fifo")
            ASSERT_EQ(mkfifo(article.c_str(), 0644), 0);
        else if (what == "link out")
            ASSERT_EQ(symlink((root + "/outside.txt").c_str(), article.c_str()), 0);
        else if (what == "directory")
            make_dirs(article);
        resume(child);
        ProcessResult r = finish(child);
        EXPECT_FALSE(r.hung) << change;
        EXPECT_EQ(r.status, 0) << change;
        EXPECT_EQ(r.out, "ARTINDEX: Could not open '" + article + "'\n") << change;
        EXPECT_TRUE(pieces_in_any_order(read_file(root + "/news/history"), {"<a>\r\n", "<c>\r\n"})) << change;
    }
}

// The walk is stopped in spool/a, after its files and before its
// sub-directories (which it has listed). Then a/ is moved out of the tree
// with a link to a directory outside in its place and in the place of its
// sub-directory deep/, or a/ is removed; and every other sub-directory of
// the spool is replaced by such a link. Whatever the walk still meets, it
// never reaches outside the tree. artindex runs twice: reading each article
// as the walk hands it over, which stops the walk there and so has one
// outcome; and with its reading threads, which open the articles after the
// walk has handed them over, maybe after it has gone on below them, so that
// which of them the change takes away is a matter of timing.
TEST(HostileTree, DirectoriesChangedWhileTheWalkIsBelowThem)
{
    for (const char* tool : {"artindex_workers", "artindex", "unjammer"})
    for (const char* change : {"moved out", "removed"})
    for (long fd_limit : {0L, 16L}) {
        SCOPED_TRACE(std::string(tool) + ", " + change + ", descriptor limit " + std::to_string(fd_limit));
        bool in_turn = std::string(tool) == "artindex_workers";
        bool rebuild = in_turn || std::string(tool) == "artindex";
        const std::string ext = rebuild ? ".txt" : ".lck";
        TempDir dir;
        std::string root = real_path(dir.path());
        std::string spool = root + "/spool";
        std::string outside = root + "/outside";
        std::string news = root + "/news";
        std::string stop_at = spool + "/a/w" + ext;
        for (const char* rel : {"/a/w", "/a/deep/x", "/a/deep/more/y", "/b/v", "/c/u"}) {
            std::string name = std::string(rel).substr(std::string(rel).rfind('/') + 1);
            write_file(spool + rel + ext, "Message-ID: <" + name + ">\n");
            // What a step by name through one of the links would find.
            write_file(outside + std::string(rel).substr(2) + ext, "Message-ID: <outside>\n");
        }
        make_dirs(news);
        Launch launch = in_turn   ? tool_launch("artindex_workers", {"0", spool, news})
                        : rebuild ? tool_launch("artindex", {spool, news})
                                  : tool_launch("unjammer", {"-v", spool});
        launch.env = shim_env("", (rebuild ? "open@" : "unlink@") + stop_at);
        launch.fd_limit = fd_limit;
        Running child = start(launch);
        ASSERT_TRUE(wait_until_stopped(child));
        bool moved = std::string(change) == "moved out";
        if (moved) {
            ASSERT_EQ(rename((spool + "/a").c_str(), (root + "/moved").c_str()), 0);
            run_shell("rm -rf " + shell_quote(root + "/moved/deep"));
            ASSERT_EQ(symlink(outside.c_str(), (root + "/moved/deep").c_str()), 0);
            ASSERT_EQ(symlink(outside.c_str(), (spool + "/a").c_str()), 0);
        } else {
            run_shell("rm -rf " + shell_quote(spool + "/a"));
        }
        // Those of them already walked are not walked again either way.
        for (const char* other : {"/b", "/c"}) {
            run_shell("rm -rf " + shell_quote(spool + other));
            ASSERT_EQ(symlink(outside.c_str(), (spool + other).c_str()), 0);
        }
        resume(child);
        ProcessResult r = finish(child);
        EXPECT_FALSE(r.hung);
        EXPECT_FALSE(r.crashed());
        EXPECT_EQ(r.status, 0);
        if (rebuild && !in_turn) {
            std::string history = read_file(news + "/history");
            EXPECT_EQ(history.find("outside"), std::string::npos) << history;
            EXPECT_EQ(history.find("<w>") != std::string::npos, moved) << history;
            for (std::size_t at = 0; at < r.out.size();) {
                std::size_t end = r.out.find('\n', at);
                std::string line = r.out.substr(at, end - at);
                at = end == std::string::npos ? r.out.size() : end + 1;
                EXPECT_EQ(line.rfind("ARTINDEX: Could not open '" + spool + "/", 0), 0u) << r.out;
            }
        } else if (rebuild) {
            std::string history = read_file(news + "/history");
            EXPECT_EQ(history.find("outside"), std::string::npos) << history;
            EXPECT_EQ(history.find("<w>") != std::string::npos, moved) << history;
            // a/deep, listed before the change, can no longer be entered;
            // nor can b and c when the walk had not come to them yet.
            std::string expected = moved ? "" : "ARTINDEX: Could not open '" + stop_at + "'\n";
            expected += "ARTINDEX: Could not open '" + spool + "/a/deep'\n";
            ASSERT_EQ(r.out.compare(0, expected.size(), expected), 0) << r.out;
            std::string rest = r.out.substr(expected.size());
            for (const char* other : {"/b", "/c"}) {
                std::string line = "ARTINDEX: Could not open '" + spool + other + "'\n";
                std::size_t at = rest.find(line);
                if (at != std::string::npos)
                    rest.erase(at, line.size());
            }
            EXPECT_EQ(rest, "");
        } else {
            EXPECT_EQ(r.out.find("outside"), std::string::npos) << r.out;
        }
        std::string left = run_shell("cd " + shell_quote(outside) + " && find . -type f | sort").out;
        EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 5) << left;
    }
}

}  // namespace
