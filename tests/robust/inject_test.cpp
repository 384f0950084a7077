// Every file call of a small run fails in turn, one run for each: whatever
// the call, the run must end with the documented status and message, leave
// no lock behind, and never crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "process.h"

namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool inside(const std::string& path, const std::string& dir) { return path == dir || starts_with(path, dir + "/"); }

// An article and the history lines it gives, each with the offset just past
// the line it comes from: a read that fails at an offset keeps the lines
// that end before it.
struct Article {
    std::string rel;
    std::string bytes;
    std::vector<std::pair<std::string, std::size_t>> lines;
};

Article article(const std::string& rel, const std::vector<std::string>& text_lines)
{
    Article a{rel, "", {}};
    for (const std::string& line : text_lines) {
        a.bytes += line;
        if (starts_with(line, "Message-ID: ")) {
            std::string value = line.substr(12);
            if (!value.empty() && value.back() == '\n')
                value.pop_back();
            a.lines.emplace_back(value + "\r\n", a.bytes.size());
        }
    }
    return a;
}

std::string filler_to(std::size_t offset, std::size_t at)
{
    std::string text;
    while (at + text.size() < offset) {
        std::size_t room = offset - at - text.size();
        text += room > 60 ? std::string(59, 'f') + "\n" : std::string(room - 1, 'f') + "\n";
    }
    return text;
}

std::vector<Article> articles()
{
    std::vector<std::string> many;
    for (int i = 0; i < 1800; ++i) {
        char line[80];
        std::snprintf(line, sizeof line, "Message-ID: <many-%04d-padding-padding-padding@x>\n", i);
        many.emplace_back(line);
    }
    // Articles are read in blocks of 128 KiB: the second Message-ID line
    // of big.txt is cut by the end of the first block.
    const std::size_t block = 128 * 1024;
    std::string head = "Message-ID: <big1@x>\n";
    std::string before = filler_to(block - 20, head.size());
    std::string cut = "Message-ID: <big2-cut-by-the-block-end@x>\n";
    std::string after = filler_to(200000, head.size() + before.size() + cut.size());
    return {
        article("a.txt", {"Path: x\n", "Message-ID: <a@x>\n"}),
        article("g/b.txt", {"Message-ID: <b@x>\n", "Subject: s\n"}),
        article("g/h/c.txt", {"Message-ID: <c@x>"}),
        article("many.txt", many),
        article("big.txt", {head, before, cut, after, "Message-ID: <big3@x>\n"}),
    };
}

struct RebuildUnderFailures : ::testing::Test, RebuildDirs {
    std::string report = root + "/report";
    std::vector<Article> all = articles();
    std::vector<const Article*> order;  // as the walk meets them
    std::set<std::string> directories_failed;  // "CALL PATH" of each directory call failed

    void SetUp() override
    {
        for (const Article& a : all)
            write_file(spool + "/" + a.rel, a.bytes);
        write_file(spool + "/notes.doc", "Message-ID: <never@x>\n");
        make_dirs(spool + "/k");
        make_dirs(news);
    }

    void reset()
    {
        write_file(history, "old\r\n");
        unlink(lock.c_str());
    }

    Launch launch() const { return tool_launch("artindex", {spool, news}); }

    std::string path_of(const Article& a) const { return spool + "/" + a.rel; }

    // The history with each article's lines as keep gives them.
    std::string history_with(const std::function<std::string(const Article&)>& keep) const
    {
        std::string text;
        for (const Article* a : order)
            text += keep(*a);
        return text;
    }

    static std::string lines_before(const Article& a, std::size_t offset)
    {
        std::string text;
        for (const auto& [line, end] : a.lines) {
            if (end <= offset)
                text += line;
        }
        return text;
    }

    // What a read failing at offset leaves of a: the lines that ended before
    // it, but not a last line without a line feed, since the failure leaves
    // unknown whether more of it follows.
    static std::string lines_cut_at(const Article& a, std::size_t offset)
    {
        std::string text;
        for (const auto& [line, end] : a.lines) {
            if (end <= offset && (end < a.bytes.size() || a.bytes.back() == '\n'))
                text += line;
        }
        return text;
    }

    std::string full() const
    {
        return history_with([](const Article& a) { return lines_before(a, a.bytes.size()); });
    }

    // Finds the walk's order from a clean run, checking that run on the way.
    void learn_order()
    {
        reset();
        ProcessResult clean = run(launch());
        ASSERT_EQ(clean.status, 0);
        std::string got = read_file(history);
        for (const Article& a : all)
            order.push_back(&a);
        std::sort(order.begin(), order.end(), [&](const Article* x, const Article* y) {
            return got.find(x->lines[0].first) < got.find(y->lines[0].first);
        });
        ASSERT_TRUE(same_text(got, full()));
    }

    void check(const ShimEvent& e, const ProcessResult& o)
    {
        const std::string open_message = "ARTINDEX: Could not open history file '" + history + "'\n";
        const std::string write_message = "ARTINDEX: Could not write history file '" + history + "'\n";
        const std::string lock_message = "ARTINDEX: Could not lock history file '" + news + "\\history'\n";
        std::string got = read_file(history);
        bool lock_left = exists(lock);
        // The lock file is made without a name and named once it is held:
        // its descriptor names it "#inode (deleted)" to the end.
        bool unnamed_lock = starts_with(e.target, news + "/#") && e.target.ends_with(" (deleted)");
        if ((e.target == lock + " (deleted)" || unnamed_lock) && e.call == "close") {
            // The lock is let go after its file is deleted: nothing is lost.
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out, "");
            EXPECT_TRUE(same_text(got, full()));
        } else if (e.target == news && e.call == "open") {
            // The file without a name could not be made: the lock is made
            // by name instead.
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out, "");
            EXPECT_TRUE(same_text(got, full()));
        } else if (e.target == lock || unnamed_lock) {
            if (e.call == "unlink") {
                // The system refused the release: the history is whole, and
                // the lock that stays is named.
                EXPECT_EQ(o.status, 0);
                EXPECT_EQ(o.out, "ARTINDEX: Could not delete lock file '" + lock + "'\n");
                EXPECT_TRUE(same_text(got, full()));
                EXPECT_TRUE(lock_left);
                return;
            }
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, lock_message);
            EXPECT_TRUE(same_text(got, "old\r\n"));
        } else if (e.target == history) {
            EXPECT_EQ(o.status, 3);
            // Emptied as part of its open: an old history that cannot be
            // emptied is left whole.
            if (e.call == "open" || (e.call == "truncate" && e.number == 1)) {
                EXPECT_EQ(o.out, open_message);
                EXPECT_TRUE(same_text(got, "old\r\n"));
            } else {
                EXPECT_EQ(o.out, write_message);
                EXPECT_TRUE(starts_with(full(), got));
            }
        } else if (const Article* a = find_article(e.target)) {
            EXPECT_EQ(o.status, 0);
            if (e.call == "open") {
                EXPECT_EQ(o.out, "ARTINDEX: Could not open '" + e.target + "'\n");
                EXPECT_TRUE(same_text(got, history_with([&](const Article& x) {
                    return &x == a ? std::string() : lines_before(x, x.bytes.size());
                })));
            } else if (e.call == "read") {
                EXPECT_EQ(o.out, "ARTINDEX: Could not read '" + e.target + "'\n");
                EXPECT_TRUE(same_text(got, history_with([&](const Article& x) {
                    return &x == a ? lines_cut_at(x, static_cast<std::size_t>(e.offset)) : lines_before(x, x.bytes.size());
                })));
            } else {
                EXPECT_EQ(o.out, "");
                EXPECT_TRUE(same_text(got, full()));
            }
        } else if (e.target == spool && (e.call == "open" || (e.call == "getdents" && e.number == 1))) {
            // The spool directory is proved usable, by its open and its
            // first listing, before the history is emptied.
            EXPECT_EQ(o.status, 3);
            EXPECT_EQ(o.out, "ARTINDEX: Could not open spool directory '" + spool + "'\n");
            EXPECT_TRUE(same_text(got, "old\r\n"));
            directories_failed.insert((e.call == "open" ? "open " : "first getdents ") + e.target);
        } else if (inside(e.target, spool)) {
            // A directory that cannot be opened or listed is reported, and
            // the run goes on without what lies in it.
            EXPECT_EQ(o.status, 0);
            std::string without = history_with([&](const Article& x) {
                return inside(path_of(x), e.target) ? std::string() : lines_before(x, x.bytes.size());
            });
            if (e.call == "open") {
                EXPECT_EQ(o.out, "ARTINDEX: Could not open '" + e.target + "'\n");
                EXPECT_TRUE(same_text(got, without));
            } else if (e.call == "getdents") {
                EXPECT_EQ(o.out, "ARTINDEX: Could not read '" + e.target + "'\n");
                // The failed call may have been the one that finds its end.
                if (got != full()) {
                    EXPECT_TRUE(same_text(got, without));
                }
            } else {
                EXPECT_EQ(o.out, "");
                EXPECT_TRUE(same_text(got, full()));
            }
            directories_failed.insert(e.call + " " + e.target);
        } else if (starts_with(e.target, "/proc/") || starts_with(e.target, "/sys/fs/cgroup/")) {
            // What the run learns of its processors and descriptors: without
            // it, it counts another way or reads with other threads, to the
            // same end.
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out, "");
            EXPECT_TRUE(same_text(got, full()));
        } else {
            ADD_FAILURE() << "a call the rebuild was not expected to make";
        }
        EXPECT_FALSE(lock_left);
    }

    const Article* find_article(const std::string& path) const
    {
        for (const Article& a : all) {
            if (path_of(a) == path)
                return &a;
        }
        return nullptr;
    }
};

TEST_F(RebuildUnderFailures, EveryFailingCallEndsAsDocumented)
{
    learn_order();
    fail_every_call(
        report, {"open", "read", "getdents", "unlink", "write", "close", "flock", "fsync", "truncate"}, "",
        [&] { reset(); },
        [&] { return launch(); }, [&](const ShimEvent& e, const ProcessResult& o) { check(e, o); });
    // The spool directory's open and its first listing, and each
    // directory's open and listing, were among the calls failed.
    std::set<std::string> expected{"open " + spool, "first getdents " + spool};
    for (const char* sub : {"", "/g", "/g/h", "/k"}) {
        if (*sub != '\0')
            expected.insert("open " + spool + sub);
        expected.insert("getdents " + spool + sub);
    }
    for (const std::string& call : expected)
        EXPECT_EQ(directories_failed.count(call), 1u) << call;
}

TEST_F(RebuildUnderFailures, InterruptedCallsAreRetried)
{
    learn_order();
    fail_every_call(
        report, {"read", "getdents", "write"}, std::to_string(EINTR), [&] { reset(); }, [&] { return launch(); },
        [&](const ShimEvent&, const ProcessResult& o) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out, "");
            EXPECT_TRUE(same_text(read_file(history), full()));
            EXPECT_FALSE(exists(lock));
        });
}

// The reading threads' tables of descriptors of their own, where any of
// the calls that make them fails: the process's listing of its descriptors
// and the check of it (the first two opens of a place, before any thread
// starts) and the close of that check, with which the threads keep to the
// process's table; or a thread's copy of an article's directory, every one
// or a single one, whose article the walking thread then reads as it writes
// it out. Nothing is lost or reported.
TEST_F(RebuildUnderFailures, ReadingThreadsThatCannotReachADirectoryLoseNothing)
{
    learn_order();
    auto launch_threads = [&] { return tool_launch("artindex_workers", {"4", spool, news}); };
    reset();
    unlink(report.c_str());
    Launch counting = launch_threads();
    counting.env = shim_env("", "", report);
    ASSERT_EQ(run(counting).status, 0);
    bool copies = read_report(report).counts["open_path"] >= 3;
    struct Case {
        const char* fail;
        bool a_copy;  // fails a thread's copy of a directory
    } cases[] = {
        {"open_path:1", false},   {"open_path:2", false}, {"close_path:1", false},
        {"close_path:2-", false}, {"open_path:3-", true}, {"open_path:4", true},
    };
    for (const Case& c : cases) {
        if (c.a_copy && !copies)
            continue;  // the threads keep to the process's table here
        SCOPED_TRACE(c.fail);
        reset();
        unlink(report.c_str());
        Launch l = launch_threads();
        l.env = shim_env(c.fail, "", report);
        ProcessResult o = run(l);
        ShimReport r = read_report(report);
        if (copies) {
            EXPECT_FALSE(r.events.empty()) << "nothing failed";
        }
        EXPECT_FALSE(o.crashed());
        EXPECT_FALSE(o.hung);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(same_text(read_file(history), full()));
        EXPECT_FALSE(exists(lock));
    }
}

// Failures with a cause of their own. The spool gone between its open and
// its first listing is no empty spool; a full disk, also once a write has
// put part of its bytes out, ends with whole lines.
TEST_F(RebuildUnderFailures, FailuresOfTheirOwnKind)
{
    learn_order();
    struct Case {
        const char* what;
        std::string fail;
        std::string cut_short;  // writes the shim cuts short
        int error;
        bool history_kept;  // else a prefix of the full history, of whole lines
        bool lock_stays = false;  // the system refuses to delete it too
        bool history_new = false;  // no history there before the run
    };
    const Case cases[] = {
        {"spool removed after its open", "getdents#1@" + spool, "", ENOENT, true},
        {"disk full", "write#1@" + history, "", ENOSPC, false},
        {"disk full part way", "write#2@" + history, "write#1@" + history, ENOSPC, false},
        // A thin or network file system finds out only when the data goes out.
        {"disk full at the flush", "fsync@" + history, "", ENOSPC, false},
        {"disk error at the flush", "fsync@" + history, "", EIO, false},
        // A failed run whose lock stays names it too, after its own message.
        {"disk error at the flush, lock undeletable", "fsync@" + history + ",unlink@" + lock, "", EIO, false, true},
        // A new history whose name may not survive a power cut is no history
        // on the disk: the run is not done.
        {"disk error at the new history's name", "fsync@" + news, "", EIO, false, false, true},
    };
    const std::string spool_message = "ARTINDEX: Could not open spool directory '" + spool + "'\n";
    const std::string write_message = "ARTINDEX: Could not write history file '" + history + "'\n";
    const std::string lock_message = "ARTINDEX: Could not delete lock file '" + lock + "'\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        if (c.history_new)
            unlink(history.c_str());
        Launch l = launch();
        l.env = shim_env(c.fail);
        l.env.push_back("SPOOL_FAIL_ERRNO=" + std::to_string(c.error));
        if (!c.cut_short.empty())
            l.env.push_back("SPOOL_SHORT=" + c.cut_short);
        ProcessResult o = run(l);
        std::string got = read_file(history);
        EXPECT_EQ(o.status, 3);
        EXPECT_EQ(o.out, (c.history_kept ? spool_message : write_message) + (c.lock_stays ? lock_message : ""));
        if (c.history_kept) {
            EXPECT_EQ(got, "old\r\n");
        } else {
            EXPECT_TRUE(starts_with(full(), got));
            EXPECT_TRUE(got.empty() || got.ends_with("\r\n")) << "a line cut short: " << got;
        }
        EXPECT_EQ(exists(lock), c.lock_stays);
    }
}

// Status 0 means the history is on the disk: its one flush comes after its
// last write and before the lock is deleted, however many articles it holds.
// A history made new has its name flushed too, in the news directory,
// before the lock goes; one that was there already costs no more.
TEST_F(RebuildUnderFailures, HistoryIsFlushedOnceBeforeTheLockGoes)
{
    learn_order();
    for (bool made_new : {false, true}) {
        SCOPED_TRACE(made_new ? "history made new" : "history there before");
        reset();
        if (made_new)
            unlink(history.c_str());
        unlink(report.c_str());
        Launch l = launch();
        l.env = shim_env("", "", report);
        l.env.push_back("SPOOL_REPORT_CALLS=1");
        ProcessResult o = run(l);
        ASSERT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(same_text(read_file(history), full()));
        // Places in the order of the calls; -1 for a call not made.
        long last_write = -1, flush = -1, name_flush = -1, lock_deleted = -1, flushes = 0;
        const ShimReport calls = read_report(report);
        for (std::size_t i = 0; i < calls.events.size(); ++i) {
            const ShimEvent& e = calls.events[i];
            long at = static_cast<long>(i);
            if (e.kind != "call")
                continue;
            if (e.call == "write" && e.target == history)
                last_write = at;
            if (e.call == "fsync") {
                ++flushes;
                if (e.target == history)
                    flush = at;
                if (e.target == news)
                    name_flush = at;
            }
            if (e.call == "unlink" && e.target == lock)
                lock_deleted = at;
        }
        EXPECT_EQ(flushes, made_new ? 2 : 1);
        EXPECT_GE(last_write, 0);
        EXPECT_GT(flush, last_write);
        EXPECT_GT(lock_deleted, flush);
        if (made_new) {
            EXPECT_GT(name_flush, flush);
            EXPECT_GT(lock_deleted, name_flush);
        } else {
            EXPECT_EQ(name_flush, -1);
        }
    }
}

// A file system with no flush at all (EINVAL) has nothing more to put on
// the disk: the run is done. Any other error of the flush fails it.
TEST_F(RebuildUnderFailures, FlushThatTheFileSystemLacksIsNoFault)
{
    learn_order();
    reset();
    Launch l = launch();
    l.env = shim_env("fsync@" + history);
    l.env.push_back("SPOOL_FAIL_ERRNO=" + std::to_string(EINVAL));
    ProcessResult o = run(l);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(same_text(read_file(history), full()));
    EXPECT_FALSE(exists(lock));
}

// A lock gone by its release (deleted by hand, or swept and made again by
// another run) is no fault: nothing of this run's is left, so nothing is
// said, and another's lock stays as it is.
TEST_F(RebuildUnderFailures, LockGoneByItsReleaseIsNoFault)
{
    learn_order();
    for (bool made_again : {false, true}) {
        SCOPED_TRACE(made_again ? "made again" : "deleted");
        reset();
        Launch l = launch();
        l.env = shim_env("", "fsync@" + history);
        Running child = start(l);
        ChildGuard guard(child);
        ASSERT_TRUE(wait_until_stopped(child));
        ASSERT_EQ(unlink(lock.c_str()), 0);
        if (made_again)
            write_file(lock, "");
        resume(child);
        ProcessResult o = finish(child);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(same_text(read_file(history), full()));
        EXPECT_EQ(exists(lock), made_again);
    }
}

// Letting the lock go takes no memory at any length of path: with every
// allocation failing from the moment the lock is held, in a news directory
// as long as the system opens, the lock goes.
TEST(RebuildShortOfMemory, LockGoesWithEveryAllocationFailingOnceItIsHeld)
{
    if (std::string(SPOOL_PRELOAD_FIRST) != "")
        GTEST_SKIP() << "the sanitizers' allocator stands before the shim's";
    RebuildDirs tree;
    write_file(tree.spool + "/a.txt", "Message-ID: <a>\n");
    // The lock's path is 4,095 bytes, the longest the system takes.
    const std::string tail = "/history.lck";
    std::string news = tree.news;
    while (news.size() + tail.size() < 4095) {
        std::size_t room = 4095 - news.size() - tail.size() - 1;
        news += "/" + std::string(room < 200 ? room : 200, 'n');
    }
    ASSERT_EQ(news.size() + tail.size(), 4095u);
    make_dirs(news);
    const std::string lock = news + tail;
    const std::string report = tree.root + "/report";
    Launch l = tool_launch("artindex", {tree.spool, news});
    l.env = shim_env("", "", report);
    l.env.push_back("SPOOL_REPORT_CALLS=1");
    ASSERT_EQ(run(l).status, 0);
    ASSERT_FALSE(exists(lock));
    const std::string full = read_file(news + "/history");
    // The lock is held from its first flock on.
    unsigned long before_lock = 0;
    for (const ShimEvent& e : read_report(report).events) {
        if (e.kind == "call" && e.call == "flock")
            break;
        if (e.kind == "call" && e.call == "malloc")
            ++before_lock;
    }
    write_file(news + "/history", "old\r\n");
    l.env = shim_env("malloc:" + std::to_string(before_lock + 1) + "-");
    ProcessResult o = run(l);
    EXPECT_FALSE(exists(lock));
    std::set<std::string> cut_short;
    expect_whole_or_out_of_memory(o, read_file(news + "/history"), full, "old\r\n", cut_short);
}

// Every allocation of a rebuild fails in turn: one taken before the lock
// leaves everything as it was, one taken as the walk's buffers grow ends the
// run with the first whole lines of the history. Both say so, and release
// the lock.
TEST(RebuildShortOfMemory, EveryFailingAllocationEndsAsDocumented)
{
    if (std::string(SPOOL_PRELOAD_FIRST) != "")
        GTEST_SKIP() << "the sanitizers' allocator stands before the shim's";
    RebuildDirs tree;
    const std::string& root = tree.root;
    const std::string& spool = tree.spool;
    const std::string& news = tree.news;
    const std::string& history = tree.history;
    std::string report = root + "/report";
    write_file(spool + "/top.txt", "Message-ID: <top>\n");
    // Levels wider than the one above them, so that the list of pending
    // names grows at each; then a path longer and a tree deeper than the
    // buffers start out with.
    std::string level = spool;
    for (int depth = 0, wide = 80; depth < 3; ++depth, wide *= 2) {
        level += "/next";
        write_file(level + "/a.txt", "Message-ID: <level" + std::to_string(depth) + ">\n");
        for (int i = 0; i < wide; ++i)
            make_dirs(level + "/" + std::to_string(i) + std::string(196, 'n'));
    }
    // Made by relative steps: no single path may be that long.
    make_dirs(spool + "/deep");
    int fd = open((spool + "/deep").c_str(), O_RDONLY | O_DIRECTORY);
    for (int depth = 0; depth < 70 && fd >= 0; ++depth) {
        std::string name(60, 'd');
        mkdirat(fd, name.c_str(), 0755);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    int bottom = openat(fd, "bottom.txt", O_WRONLY | O_CREAT, 0644);
    close(fd);
    ASSERT_GE(bottom, 0);
    ASSERT_EQ(write(bottom, "Message-ID: <bottom>\n", 21), 21);
    close(bottom);
    make_dirs(news);
    auto reset = [&] {
        write_file(history, "old\r\n");
        unlink((news + "/history.lck").c_str());
    };
    reset();
    ASSERT_EQ(run(tool_launch("artindex", {spool, news})).status, 0);
    const std::string full = read_file(history);
    std::set<std::string> cut_short;
    fail_every_call(
        report, {"malloc"}, "", reset, [&] { return tool_launch("artindex", {spool, news}); },
        [&](const ShimEvent&, const ProcessResult& o) {
            EXPECT_FALSE(exists(news + "/history.lck"));
            // Some allocations the run can do without: it then succeeds.
            expect_whole_or_out_of_memory(o, read_file(history), full, "old\r\n", cut_short);
        });
    EXPECT_EQ(cut_short.count("old\r\n"), 1u);
    EXPECT_GE(cut_short.size(), 3u);
}

struct SweepUnderFailures : ::testing::Test {
    TempDir dir;
    std::string root = real_path(dir.path());
    std::string spool = root + "/spool";
    std::string report = root + "/report";
    std::vector<std::string> locks{spool + "/top.lck", spool + "/g/one.lck", spool + "/g/h/two.LCK",
                                   spool + "/k/three.lck"};

    void SetUp() override { write_file(spool + "/g/keep.txt", "x"); }

    void reset()
    {
        for (const std::string& l : locks)
            write_file(l, "");
    }

    Launch launch() const { return tool_launch("unjammer", {"-v", spool}); }

    // harmless: the failure was one the tool must retry, so the sweep is whole.
    void check(const ShimEvent& e, const ProcessResult& o, bool harmless)
    {
        EXPECT_EQ(o.status, 0);
        std::set<std::string> expected_announced;
        std::set<std::string> expected_kept;
        for (const std::string& l : locks) {
            // A directory that cannot be opened hides what lies in it; a
            // lock file whose test failed (here with EIO) may be live, and
            // is kept and named.
            bool unreachable = !harmless && e.call == "open" && inside(l, e.target) && l != e.target;
            bool untested = !harmless && (e.call == "open" || e.call == "flock") && e.target == l;
            if (untested)
                expected_kept.insert(l);
            else if (!unreachable)
                expected_announced.insert(l);
        }
        std::set<std::string> announced;
        std::set<std::string> kept;
        std::size_t at = 0;
        while (at < o.out.size()) {
            std::size_t end = o.out.find('\n', at);
            std::string line = o.out.substr(at, end - at);
            at = end == std::string::npos ? o.out.size() : end + 1;
            const std::string head = "UNJAMMER: deleting '";
            const std::string kept_head = "UNJAMMER: keeping '";
            const std::string kept_tail = "': cannot test it";
            if (starts_with(line, kept_head) && line.size() > kept_head.size() + kept_tail.size() &&
                line.compare(line.size() - kept_tail.size(), kept_tail.size(), kept_tail) == 0) {
                kept.insert(line.substr(kept_head.size(), line.size() - kept_head.size() - kept_tail.size()));
                continue;
            }
            ASSERT_TRUE(starts_with(line, head) && line.back() == '\'') << line;
            EXPECT_TRUE(announced.insert(line.substr(head.size(), line.size() - head.size() - 1)).second)
                << "announced twice: " << line;
        }
        EXPECT_EQ(kept, expected_kept);
        if (!harmless && e.call == "getdents" && announced != expected_announced) {
            // A listing that failed at its start: what lies below is not met.
            for (const std::string& l : locks) {
                if (inside(l, e.target))
                    expected_announced.erase(l);
            }
        }
        EXPECT_EQ(announced, expected_announced);
        for (const std::string& l : locks) {
            bool refused = !harmless && e.call == "unlink" && e.target == l;
            EXPECT_EQ(exists(l), refused || announced.count(l) == 0) << l;
        }
        EXPECT_TRUE(exists(spool + "/g/keep.txt"));
    }
};

TEST_F(SweepUnderFailures, EveryFailingCallEndsAsDocumented)
{
    fail_every_call(
        report, {"open", "getdents", "unlink", "close", "flock"}, "", [&] { reset(); }, [&] { return launch(); },
        [&](const ShimEvent& e, const ProcessResult& o) { check(e, o, false); });
}

// Only a lock file that lies where no such locks are kept is deleted
// untested, as every lock file always was. One that failed its test for any
// other reason may be live and stays, named as kept; one gone since the
// listing is not named.
TEST_F(SweepUnderFailures, LockThatCannotBeTestedIsDeletedOnlyWhenNobodyCanHoldIt)
{
    enum class Ends { deleted, kept_and_told, kept };
    struct Case {
        const char* call;
        int error;
        Ends ends;
    };
    const Case cases[] = {
        {"open", EACCES, Ends::kept_and_told},
        {"open", EPERM, Ends::kept_and_told},
        {"open", EMFILE, Ends::kept_and_told},
        {"open", ENFILE, Ends::kept_and_told},
        {"open", ENOMEM, Ends::kept_and_told},
        {"open", EIO, Ends::kept_and_told},
        {"open", ENOENT, Ends::kept},
        {"open", ELOOP, Ends::kept_and_told},
        {"open", EWOULDBLOCK, Ends::kept_and_told},
        {"flock", ENOLCK, Ends::deleted},
        {"flock", EOPNOTSUPP, Ends::deleted},
        {"flock", ENOSYS, Ends::deleted},
        {"flock", EINVAL, Ends::deleted},
        {"flock", EIO, Ends::kept_and_told},
        {"flock", EBADF, Ends::kept_and_told},
        {"flock", ENOMEM, Ends::kept_and_told},
    };
    const std::string& lock = locks[1];
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::strerror(c.error));
        reset();
        Launch sweep = launch();
        sweep.env = shim_env(std::string(c.call) + "@" + lock);
        sweep.env.push_back("SPOOL_FAIL_ERRNO=" + std::to_string(c.error));
        ProcessResult o = run(sweep);
        EXPECT_EQ(o.status, 0);
        bool announced = o.out.find("UNJAMMER: deleting '" + lock + "'\n") != std::string::npos;
        EXPECT_EQ(announced, c.ends == Ends::deleted) << o.out;
        EXPECT_EQ(exists(lock), c.ends != Ends::deleted);
        bool told = o.out.find("UNJAMMER: keeping '" + lock + "': cannot test it\n") != std::string::npos;
        EXPECT_EQ(told, c.ends == Ends::kept_and_told) << o.out;
        EXPECT_EQ(o.out.find("keeping") != std::string::npos, told) << o.out;
        for (const std::string& other : locks) {
            if (other != lock) {
                EXPECT_FALSE(exists(other)) << other;
            }
        }
    }
}

TEST_F(SweepUnderFailures, InterruptedListingsAreRetried)
{
    fail_every_call(
        report, {"getdents"}, std::to_string(EINTR), [&] { reset(); }, [&] { return launch(); },
        [&](const ShimEvent& e, const ProcessResult& o) { check(e, o, true); });
}

}  // namespace
