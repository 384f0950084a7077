// Rebuilds under every descriptor limit and address-space limit from below
// the one at which the tool starts up to one at which it runs whole: each
// run gives the whole history, or names what it passed over, or fails with
// its message and leaves the history as the documented result says. None
// gives a partial history in silence, none crashes, none leaves its lock.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "harness.h"
#include "process.h"

namespace {

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool inside(const std::string& path, const std::string& dir)
{
    return path == dir || starts_with(path, dir + "/");
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

struct LimitedRebuild : ::testing::Test, RebuildDirs {
    std::map<std::string, std::string> article_of_line;  // history line -> the article's path

    void add_article(const std::string& rel, const std::string& value)
    {
        write_file(spool + "/" + rel, "Subject: s\nMessage-ID: " + value + "\n");
        article_of_line[value + "\r\n"] = spool + "/" + rel;
    }

    ProcessResult rebuild(long fd_limit, long memory_limit_kb)
    {
        write_file(history, "old\r\n");
        Launch launch = tool_launch("artindex", {spool, news});
        launch.fd_limit = fd_limit;
        launch.memory_limit_kb = memory_limit_kb;
        return run(launch);
    }

    // The history of a whole run without the lines of the articles at or
    // below the paths named.
    std::string without(const std::string& full, const std::vector<std::string>& passed_over)
    {
        std::string text;
        for (const std::string& line : lines_of(full)) {
            bool lost = false;
            for (const std::string& path : passed_over)
                lost = lost || inside(article_of_line[line], path);
            if (!lost)
                text += line;
        }
        return text;
    }
};

bool sanitized()
{
    return std::string(SPOOL_PRELOAD_FIRST) != "";
}

TEST_F(LimitedRebuild, DescriptorLimitsNeverGiveASilentPartialHistory)
{
    add_article("a.txt", "<a>");
    add_article("b.txt", "<b>");
    add_article("g1/x.txt", "<g1x>");
    add_article("g1/sub/y.txt", "<g1y>");
    add_article("g1/sub/deeper/z.txt", "<g1z>");
    add_article("g2/x.txt", "<g2x>");
    // Deeper than the walk keeps descriptors for, with a side branch at
    // every level, so that levels are left and found again.
    std::string chain = "chain";
    for (int level = 0; level < 30; ++level) {
        chain += "/d";
        add_article(chain + "/a.txt", "<chain" + std::to_string(level) + ">");
        add_article(chain + "/side/t.txt", "<side" + std::to_string(level) + ">");
    }
    make_dirs(news);
    ProcessResult whole = rebuild(0, 0);
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(whole.out, "");
    const std::string full = read_file(history);
    ASSERT_EQ(lines_of(full).size(), article_of_line.size());

    const std::string open_prefix = "ARTINDEX: Could not open '";
    std::set<std::string> seen;
    for (long limit = 1; limit <= 40; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        ProcessResult r = rebuild(limit, 0);
        ASSERT_FALSE(r.crashed()) << "signal " << r.signal;
        ASSERT_FALSE(r.hung);
        EXPECT_FALSE(exists(lock));
        std::string got = read_file(history);
        if (r.status == 127 || r.status == 1 || r.status == 3) {
            // Not started, lock refused, spool or history refused: nothing written.
            const std::map<int, std::string> messages{
                {127, ""},
                {1, "ARTINDEX: Could not lock history file '" + news + "\\history'\n"},
                {3, "ARTINDEX: Could not open spool directory '" + spool + "'\n"},
            };
            if (r.status != 3 || r.out != "ARTINDEX: Could not open history file '" + history + "'\n") {
                EXPECT_EQ(r.out, messages.at(r.status));
            }
            EXPECT_EQ(got, "old\r\n");
            seen.insert("status " + std::to_string(r.status));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<std::string> passed_over;
        for (const std::string& line : lines_of(r.out)) {
            ASSERT_TRUE(starts_with(line, open_prefix) && line.size() > open_prefix.size() + 2 &&
                        line.compare(line.size() - 2, 2, "'\n") == 0)
                << line;
            passed_over.push_back(line.substr(open_prefix.size(), line.size() - open_prefix.size() - 2));
        }
        EXPECT_TRUE(same_text(got, without(full, passed_over)));
        seen.insert(passed_over.empty() ? "whole" : "reported");
    }
    // The range reaches from refusals through reported gaps to whole runs.
    EXPECT_EQ(seen.count("reported"), 1u);
    EXPECT_EQ(seen.count("whole"), 1u);
}

TEST_F(LimitedRebuild, RunningOutOfMemoryIsAMessageAtAnyPoint)
{
    if (sanitized())
        GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
    const char* stand_ins = std::getenv("SPOOL_TOOL_DIR");
    if (stand_ins != nullptr && *stand_ins != '\0')
        GTEST_SKIP() << "a stand-in's own memory is not the tool's";
    add_article("top0.txt", "<top0>");
    add_article("top1.txt", "<top1>");
    // Each level holds an article and more long-named sub-directories than
    // the one above it, so that the walk's buffers grow at every level.
    std::string level = "";
    for (int depth = 0, wide = 80; depth < 5; ++depth, wide *= 2) {
        level += level.empty() ? "next" : "/next";
        add_article(level + "/a.txt", "<level" + std::to_string(depth) + ">");
        for (int i = 0; i < wide; ++i)
            make_dirs(spool + "/" + level + "/" + std::to_string(i) + std::string(196, 'n'));
    }
    make_dirs(news);
    ProcessResult whole = rebuild(0, 0);
    ASSERT_EQ(whole.status, 0);
    const std::string full = read_file(history);

    std::set<std::string> cut_short;  // the histories left by runs out of memory
    bool done = false;
    for (long kb = 1024; kb < 64 * 1024 && !done; kb += 8) {
        SCOPED_TRACE("ulimit -v " + std::to_string(kb));
        ProcessResult r = rebuild(0, kb);
        ASSERT_FALSE(r.crashed()) << "signal " << r.signal;
        ASSERT_FALSE(r.hung);
        EXPECT_FALSE(exists(lock));
        std::string got = read_file(history);
        if (r.status == 127) {
            // The loader could not map the program: it never ran.
            EXPECT_EQ(got, "old\r\n");
            continue;
        }
        expect_whole_or_out_of_memory(r, got, full, "old\r\n", cut_short);
        done = r.status == 0;
    }
    EXPECT_TRUE(done);
    // Both before the lock and part way through the walk.
    EXPECT_EQ(cut_short.count("old\r\n"), 1u);
    EXPECT_GE(cut_short.size(), 3u);
}

}  // namespace
