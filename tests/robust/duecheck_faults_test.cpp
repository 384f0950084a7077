// The interval gate when the calls on its stamp file fail, when its standard
// output cannot be written, and with odd files in the stamp file's place.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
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

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Whether text is a whole stamp, in UTC, of a time from `from` to `to`.
::testing::AssertionResult fresh_stamp(const std::string& text, std::int64_t from, std::int64_t to)
{
    std::int64_t recorded = std::strtoll(text.c_str(), nullptr, 10);
    auto t = static_cast<std::time_t>(recorded);
    std::tm tm;
    gmtime_r(&t, &tm);
    char local[32];
    std::strftime(local, sizeof local, "%a %b %d %H:%M:%S %Y", &tm);
    if (recorded < from || recorded > to || text != std::to_string(recorded) + "\r\n" + local + "\r\n")
        return ::testing::AssertionFailure() << ::testing::PrintToString(text) << " is no stamp of a time from "
                                             << from << " to " << to;
    return ::testing::AssertionSuccess();
}

TEST(StampUnderFailures, EveryFailingCallEndsAsDocumented)
{
    struct Scenario {
        const char* what;
        const char* before;
        const char* interval;
        bool due;
        std::vector<std::string> calls;
    };
    const Scenario scenarios[] = {
        {"due", "1000\r\nThu Jan 01 00:16:40 1970\r\n", "60", true, {"open", "read", "write", "fsync", "close"}},
        {"not due", "99999999999\r\n", "0", false, {"open", "read", "close"}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        TempDir dir;
        std::string root = real_path(dir.path());
        std::string stamp = root + "/stamp";
        std::int64_t started = 0;
        fail_every_call(
            root + "/report", s.calls, "",
            [&] {
                write_file(stamp, s.before);
                started = now();
            },
            [&] { return tool_launch("duecheck", {stamp, s.interval}); },
            [&](const ShimEvent& e, const ProcessResult& o) {
                EXPECT_EQ(e.target, stamp);
                std::string after = read_file(stamp);
                bool reading = e.call == "read" || ((e.call == "open" || e.call == "close") && e.number == 1);
                if (e.call == "close" && reading) {
                    // Nothing was lost: the stamp had been read whole.
                    EXPECT_EQ(o.status, s.due ? 1 : 0);
                    EXPECT_EQ(o.out, "");
                    if (s.due) {
                        EXPECT_TRUE(fresh_stamp(after, started, now()));
                    } else {
                        EXPECT_EQ(after, s.before);
                    }
                } else if (reading) {
                    // A stamp that cannot be read counts as no stamp: due.
                    EXPECT_EQ(o.status, 1);
                    EXPECT_EQ(o.out, "");
                    EXPECT_TRUE(fresh_stamp(after, started, now()));
                } else {
                    EXPECT_EQ(o.status, 1);
                    EXPECT_EQ(o.out, "DUECHECK: can't update '" + stamp + "'\n");
                    // The old stamp is never emptied first: a failed open
                    // or write leaves it whole, and so does a failed flush,
                    // which is a failed write.
                    if (e.call == "open" || e.call == "write" || e.call == "fsync") {
                        EXPECT_EQ(after, s.before);
                    }
                }
            });
    }
}

// A write that stops part way (the disk fills up after the first bytes) has
// the old bytes put back: the stamp reads as it did, never as the new
// stamp's first digits before the old one's rest.
TEST(StampUnderFailures, WriteStoppedPartWayPutsTheOldStampBack)
{
    // As long as the new one, shorter, and longer.
    const char* const befores[] = {
        "1699999999\r\nThu Nov 14 22:13:19 2023\r\n",
        "1000\r\n",
        "1000\r\n                                                      \r\n",
    };
    for (const char* before : befores) {
        SCOPED_TRACE(::testing::PrintToString(std::string(before)));
        TempDir dir;
        std::string stamp = real_path(dir.path()) + "/stamp";
        write_file(stamp, before);
        Launch launch = tool_launch("duecheck", {stamp, "60"});
        launch.env = shim_env("write#2@" + stamp);
        launch.env.push_back("SPOOL_SHORT=write#1@" + stamp);
        launch.env.push_back("SPOOL_FAIL_ERRNO=28");
        ProcessResult r = run(launch);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "DUECHECK: can't update '" + stamp + "'\n");
        EXPECT_EQ(read_file(stamp), before);
    }
    // A stamp made for the write is removed again.
    TempDir dir;
    std::string stamp = real_path(dir.path()) + "/stamp";
    Launch launch = tool_launch("duecheck", {stamp, "60"});
    launch.env = shim_env("write#2@" + stamp);
    launch.env.push_back("SPOOL_SHORT=write#1@" + stamp);
    ProcessResult r = run(launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(stamp));
}

// A write stopped part way whose old bytes cannot be put back, nor the
// stamp emptied, removes the stamp: a mix of old and new could read as a
// time that silences the job, a missing stamp makes the next run due.
TEST(StampUnderFailures, StampThatCannotBeEmptiedIsRemoved)
{
    TempDir dir;
    std::string stamp = real_path(dir.path()) + "/stamp";
    write_file(stamp, "1699999999\r\nThu Nov 14 22:13:19 2023\r\n");
    Launch launch = tool_launch("duecheck", {stamp, "60"});
    launch.env = shim_env("write#2@" + stamp + ",truncate@" + stamp);
    launch.env.push_back("SPOOL_SHORT=write#1@" + stamp);
    ProcessResult r = run(launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "DUECHECK: can't update '" + stamp + "'\n");
    EXPECT_FALSE(exists(stamp));
}

// "Due" means the new stamp is on the disk: it is flushed once, after its
// last write, and a flush that fails (a disk error, a thin file system out
// of room) is "can't update", the old stamp put back or a new one removed.
TEST(StampUnderFailures, StampIsFlushedBeforeItIsDue)
{
    TempDir dir;
    std::string root = real_path(dir.path());
    std::string stamp = root + "/stamp";
    std::string report = root + "/report";
    Launch launch = tool_launch("duecheck", {stamp, "60"});
    launch.env = shim_env("", "", report);
    launch.env.push_back("SPOOL_REPORT_CALLS=1");
    ProcessResult r = run(launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    long last_write = -1, flush = -1, flushes = 0;
    const ShimReport calls = read_report(report);
    for (std::size_t i = 0; i < calls.events.size(); ++i) {
        const ShimEvent& e = calls.events[i];
        if (e.kind == "call" && e.call == "write" && e.target == stamp)
            last_write = static_cast<long>(i);
        if (e.kind == "call" && e.call == "fsync") {
            ++flushes;
            if (e.target == stamp)
                flush = static_cast<long>(i);
        }
    }
    EXPECT_EQ(flushes, 1);
    EXPECT_GE(last_write, 0);
    EXPECT_GT(flush, last_write);

    struct Case {
        const char* what;
        const char* before;  // nullptr: no stamp yet
        int error;
    };
    const Case cases[] = {
        {"disk error, old stamp", "1000\r\nThu Jan 01 00:16:40 1970\r\n", EIO},
        {"out of room, old stamp shorter", "1000\r\n", ENOSPC},
        {"disk error, no stamp yet", nullptr, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before != nullptr)
            write_file(stamp, c.before);
        else
            unlink(stamp.c_str());
        launch.env = shim_env("fsync@" + stamp);
        launch.env.push_back("SPOOL_FAIL_ERRNO=" + std::to_string(c.error));
        r = run(launch);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "DUECHECK: can't update '" + stamp + "'\n");
        if (c.before != nullptr) {
            EXPECT_EQ(read_file(stamp), c.before);
        } else {
            EXPECT_FALSE(exists(stamp));
        }
    }
}

// With standard output closed, full, or a pipe nobody reads: the same
// statuses, the stamp file written as before, and no message in it.
TEST(StampUnderFailures, StandardOutputThatCannotBeWritten)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the stamp file's path
        const char* before;             // the stamp before, or null for none
        const char* fail;               // calls the shim fails
        int status;
        const char* after;  // the stamp after: "fresh" for one of the present time, null for none
    };
    const char* future = "99999999999\r\n";
    const Case cases[] = {
        {"usage", {}, nullptr, "", 2, nullptr},
        {"unit", {"0", "weeks"}, nullptr, "", 3, nullptr},
        {"not due", {"0"}, future, "", 0, future},
        {"due", {"0"}, nullptr, "", 1, "fresh"},
        {"due, /dev/null not to be had", {"0"}, nullptr, "open@/dev/null", 1, "fresh"},
        {"can't update", {"0"}, nullptr, "write:1", 1, nullptr},
    };
    for (Output output : {Output::closed, Output::full, Output::broken_pipe}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", standard output " +
                         (output == Output::closed ? "closed" : output == Output::full ? "full" : "a broken pipe"));
            TempDir dir;
            std::string stamp = dir / "stamp";
            if (c.before != nullptr)
                write_file(stamp, c.before);
            std::vector<std::string> args{stamp};
            args.insert(args.end(), c.args.begin(), c.args.end());
            Launch launch = tool_launch("duecheck", args);
            launch.output = output;
            launch.env = shim_env(c.fail);
            std::int64_t started = now();
            ProcessResult r = run(launch);
            EXPECT_FALSE(r.crashed()) << "signal " << r.signal;
            EXPECT_EQ(r.status, c.status);
            if (c.after == nullptr) {
                EXPECT_FALSE(exists(stamp));
            } else if (std::string(c.after) == "fresh") {
                EXPECT_TRUE(fresh_stamp(read_file(stamp), started, now()));
            } else {
                EXPECT_EQ(read_file(stamp), c.after);
            }
        }
    }
}

// Only a regular file is written as the stamp, never through a link and
// never waiting: anything else is "can't update", status 1, and nothing is
// changed or created. Reading goes through a link as before, so the old
// stamp still counts.
TEST(StampUnderFailures, OddFilesInTheStampsPlace)
{
    const char* const kinds[] = {
        "fifo without a reader", "fifo with a silent reader", "socket", "directory", "link to a stamp outside",
        "dangling link"};
    const std::string old_stamp = "1000\r\nThu Jan 01 00:16:40 1970\r\n";
    for (const std::string what : kinds) {
        SCOPED_TRACE(what);
        TempDir dir;
        std::string root = real_path(dir.path());
        std::string stamp = root + "/stamp";
        std::string outside = root + "/outside";
        write_file(outside, old_stamp);
        int held = -1;  // what the test keeps open while the run goes on
        if (what == "fifo without a reader" || what == "fifo with a silent reader") {
            ASSERT_EQ(mkfifo(stamp.c_str(), 0644), 0);
            if (what == "fifo with a silent reader")
                held = open(stamp.c_str(), O_RDONLY | O_NONBLOCK);
        } else if (what == "socket") {
            held = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(stamp.size(), sizeof address.sun_path);
            stamp.copy(address.sun_path, stamp.size());
            ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        } else if (what == "directory") {
            make_dirs(stamp);
        } else if (what == "link to a stamp outside") {
            ASSERT_EQ(symlink(outside.c_str(), stamp.c_str()), 0);
        } else {
            ASSERT_EQ(symlink("made", stamp.c_str()), 0);
        }
        ProcessResult r = run(tool_launch("duecheck", {stamp, "60"}));
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "DUECHECK: can't update '" + stamp + "'\n");
        EXPECT_EQ(read_file(outside), old_stamp);
        EXPECT_FALSE(exists(root + "/made"));
        if (held >= 0)
            close(held);
        // Read through the link, the old stamp is still one: not yet due.
        if (what == "link to a stamp outside") {
            ProcessResult again = run(tool_launch("duecheck", {stamp, std::to_string(now())}));
            EXPECT_EQ(again.status, 0);
            EXPECT_EQ(again.out, "");
        }
    }
}

}  // namespace
