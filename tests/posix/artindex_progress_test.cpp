#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "process.h"

// artindex's progress line, seen on a pseudo-terminal that script(1) gives
// it. faketime runs the clock fast (a second goes by in a millisecond), so
// that a rebuild of a few thousand articles runs for many seconds as the
// line sees it, or slow, so that it never reaches its first second.

namespace {

constexpr int articles = 3000;

struct TerminalProgress : ::testing::Test {
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";

    void SetUp() override
    {
        std::string body(2000, 'x');
        for (int i = 0; i < articles; ++i) {
            write_file(spool + "/g" + std::to_string(i % 10) + "/" + std::to_string(i) + ".txt",
                       "Message-ID: <" + std::to_string(i) + "@x>\n\n" + body + "\n");
        }
        make_dirs(news);
    }

    // What the terminal shows of `redirections` after the rebuild, run
    // with the clock at `rate`.
    ProcessResult at_terminal(const std::string& rate, const std::string& redirections,
                              const std::string& before = "") const
    {
        std::string rebuild = before + "faketime -f '+0 x" + rate + "' " + shell_quote(tool_path("artindex")) + " " +
                              shell_quote(spool) + " " + shell_quote(news) + " " + redirections;
        ProcessOptions options;
        options.env = {faketime_asan_options()};
        return run_shell("script -qec " + shell_quote(rebuild) + " /dev/null", options);
    }
};

bool blank(const std::string& piece) { return piece.find_first_not_of(' ') == std::string::npos; }

// Whether piece is the progress line (with blanks after it, over a longer
// one before), and its count of articles.
bool progress_line(const std::string& piece, unsigned long* count)
{
    unsigned long mb = 0, tenth = 0, minutes = 0, seconds = 0;
    if (std::sscanf(piece.c_str(), "ARTINDEX: %lu articles, %lu.%lu MB, %lu:%lu", count, &mb, &tenth, &minutes,
                    &seconds) != 5)
        return false;
    char again[160];
    int n = std::snprintf(again, sizeof again, "ARTINDEX: %lu articles, %lu.%lu MB, %lu:%02lu", *count, mb, tenth,
                          minutes, seconds);
    std::size_t end = piece.find_last_not_of(' ') + 1;
    return tenth < 10 && seconds < 60 && piece.compare(0, end, again, static_cast<std::size_t>(n)) == 0 &&
           end == static_cast<std::size_t>(n);
}

// Every piece between carriage returns is the line or the blanks that clear
// it; the counts only grow; the last piece is blank: the line is gone.
void expect_progress_cleared(const std::string& shown)
{
    ASSERT_FALSE(shown.empty());
    ASSERT_EQ(shown.front(), '\r');
    ASSERT_EQ(shown.back(), '\r');
    unsigned long last = 0;
    int lines = 0;
    std::size_t at = 1;
    std::string piece;
    while (at < shown.size()) {
        std::size_t end = shown.find('\r', at);
        piece = shown.substr(at, end - at);
        at = end + 1;
        unsigned long count = 0;
        if (progress_line(piece, &count)) {
            EXPECT_GE(count, last) << piece;
            EXPECT_LE(count, static_cast<unsigned long>(articles)) << piece;
            last = count;
            ++lines;
        } else {
            EXPECT_TRUE(blank(piece)) << piece;
        }
    }
    // Once at the least: on a busy machine the reading threads may finish
    // everything while the writing thread waits for a processor, which then
    // writes it all out between two of the line's updates.
    EXPECT_GE(lines, 1);
    EXPECT_TRUE(blank(piece)) << "not cleared: " << piece;
}

TEST_F(TerminalProgress, ShownAtATerminalOnlyAndClearedAtTheEnd)
{
    ProcessResult reference = run_process({tool_path("artindex"), spool, news});
    ASSERT_EQ(reference.status, 0);
    ASSERT_EQ(reference.out, "");
    const std::string history = read_file(news + "/history");

    enum class Seen { progress, nothing };
    struct Case {
        const char* what;
        const char* rate;
        std::string redirections;
        Seen seen;
    };
    const std::string out = dir / "out", err = dir / "err";
    const Case cases[] = {
        {"both streams at the terminal", "1000", "", Seen::progress},
        {"standard output elsewhere", "1000", ">" + shell_quote(out), Seen::progress},
        {"standard error elsewhere", "1000", "2>" + shell_quote(err), Seen::nothing},
        {"both elsewhere", "1000", ">" + shell_quote(out) + " 2>&1", Seen::nothing},
        {"a rebuild of less than a second", "0.001", "", Seen::nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(out.c_str());
        unlink(err.c_str());
        ProcessResult r = at_terminal(c.rate, c.redirections);
        EXPECT_EQ(r.status, 0);
        if (c.seen == Seen::progress)
            expect_progress_cleared(r.out);
        else
            EXPECT_EQ(r.out, "");
        for (const std::string& elsewhere : {out, err}) {
            if (exists(elsewhere)) {
                EXPECT_EQ(read_file(elsewhere), "") << elsewhere;
            }
        }
        EXPECT_EQ(read_file(news + "/history"), history);
    }
}

// The messages of articles that cannot be read go to standard output, here
// the same terminal: each begins on a line that the progress line has left.
TEST_F(TerminalProgress, MessagesBeginOnALineOfTheirOwn)
{
    std::vector<std::string> unreadable;
    for (int i = 250; i < articles; i += 500) {
        std::string path = spool + "/g" + std::to_string(i % 10) + "/" + std::to_string(i) + ".txt";
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        unreadable.push_back(path);
    }
    // The change of user comes after faketime, which could not start the
    // tool as that user from a checkout only its owner may enter.
    std::vector<std::string> tool{tool_path("artindex"), spool, news};
    unsigned user = run_unprivileged(tool, dir);
    std::vector<std::string> argv{"faketime", "-f", "+0 x1000"};
    argv.insert(argv.end(), tool.begin(), tool.end());
    ASSERT_EQ(chown(news.c_str(), user, user), 0);
    std::string rebuild;
    for (const std::string& a : argv)
        rebuild += shell_quote(a) + " ";
    ProcessOptions options;
    options.env = {faketime_asan_options()};
    ProcessResult r = run_shell("script -qec " + shell_quote(rebuild) + " /dev/null", options);
    EXPECT_EQ(r.status, 0);
    std::size_t messages = 0;
    for (std::size_t at = r.out.find("ARTINDEX: Could not open '"); at != std::string::npos;
         at = r.out.find("ARTINDEX: Could not open '", at + 1)) {
        ++messages;
        // Since the last line end, either nothing or the progress line
        // and then its clearing: blanks between two carriage returns.
        std::size_t line_start = r.out.rfind('\n', at);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        std::string before = r.out.substr(line_start, at - line_start);
        if (!before.empty()) {
            ASSERT_EQ(before.back(), '\r') << before;
            std::size_t cleared = before.rfind('\r', before.size() - 2);
            ASSERT_NE(cleared, std::string::npos) << before;
            EXPECT_TRUE(blank(before.substr(cleared + 1, before.size() - cleared - 2))) << before;
        }
        EXPECT_EQ(r.out.compare(r.out.find('\'', at) + 1, spool.size(), spool), 0);
    }
    EXPECT_EQ(messages, unreadable.size()) << r.out;
    EXPECT_NE(r.out.find(" articles, "), std::string::npos) << "no progress line to clear";
}

// On a terminal narrower than the line, each draw stays on its row: the
// line is cut to the columns there are, less one, and never wraps.
TEST_F(TerminalProgress, ANarrowTerminalGetsTheLineCutToItsWidth)
{
    ProcessResult r = at_terminal("1000", "", "stty cols 30 && ");
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), std::string::npos) << r.out;
    int lines = 0;
    std::size_t at = 0;
    std::string piece;
    while (at < r.out.size()) {
        std::size_t end = r.out.find('\r', at);
        piece = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        EXPECT_LE(piece.size(), 29u) << piece;
        if (piece.rfind("ARTINDEX: ", 0) == 0)
            ++lines;
        else
            EXPECT_TRUE(blank(piece)) << piece;
    }
    EXPECT_GT(lines, 1);
    EXPECT_TRUE(blank(piece)) << "not cleared: " << piece;
}

}  // namespace
