#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include "artindex_pool.h"
#include "process.h"
#include "win32/attributes.h"

// The Windows counterparts of the tests that need POSIX: attributes in the
// place of permission bits, and names and arguments as Windows passes them.

namespace {

ProcessResult tool(const std::string& name, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{tool_path(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

TEST(UnjammerWin32, ReadOnlyLockIsAnnouncedAndStaysHiddenAndSystemOnesAreNotFound)
{
    TempDir dir;
    std::string spool = dir / "spool";
    for (const char* name : {"stuck.lck", "hidden.lck", "system.lck", "hid/inner.lck", "g/free.lck"})
        write_file(spool + "/" + name, "");
    set_attributes(spool + "/stuck.lck", FILE_ATTRIBUTE_READONLY);
    set_attributes(spool + "/hidden.lck", FILE_ATTRIBUTE_HIDDEN);
    set_attributes(spool + "/system.lck", FILE_ATTRIBUTE_SYSTEM);
    set_attributes(spool + "/hid", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    ProcessResult r = tool("unjammer", {"-v", spool});
    EXPECT_FALSE(r.crashed());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "UNJAMMER: deleting '" + spool + "/stuck.lck'\nUNJAMMER: deleting '" + spool + "/g/free.lck'\n");
    EXPECT_FALSE(exists(spool + "/g/free.lck"));
    for (const char* kept : {"stuck.lck", "hidden.lck", "system.lck", "hid/inner.lck"})
        EXPECT_TRUE(exists(spool + "/" + kept)) << kept;
}

TEST(ArtindexWin32, ReadOnlyHistoryGivesStatusThreeAndReleasesTheLock)
{
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";
    write_file(spool + "/a.txt", "Message-ID: <a>\r\n");
    write_file(news + "/history", "old\r\n");
    set_attributes(news + "/history", FILE_ATTRIBUTE_READONLY);
    ProcessResult r = tool("artindex", {spool, news});
    EXPECT_FALSE(r.crashed());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "ARTINDEX: Could not open history file '" + news + "/history'\n");
    EXPECT_EQ(read_file(news + "/history"), "old\r\n");
    EXPECT_FALSE(exists(news + "/history.lck"));
}

TEST(ArtindexWin32, LockOfAnyAttributesIsHeld)
{
    for (DWORD attributes : {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM}) {
        TempDir dir;
        std::string news = dir / "news";
        write_file(news + "/history.lck", "");
        set_attributes(news + "/history.lck", attributes);
        ProcessResult r = tool("artindex", {dir / "spool", news});
        EXPECT_EQ(r.status, 1) << attributes;
        EXPECT_EQ(r.out, "ARTINDEX: Could not lock history file '" + news + "\\history'\n");
        EXPECT_FALSE(exists(news + "/history")) << attributes;
    }
}

TEST(ArtindexWin32, SkipsHiddenAndSystemArticlesAndDirectories)
{
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";
    make_dirs(news);
    write_file(spool + "/a.txt", "Message-ID: <a>\n");
    write_file(spool + "/g/b.txt", "Message-ID: <b>\n");
    write_file(spool + "/hidden.txt", "Message-ID: <never>\n");
    write_file(spool + "/system.txt", "Message-ID: <never>\n");
    write_file(spool + "/hid/c.txt", "Message-ID: <never>\n");
    write_file(spool + "/sys/d.txt", "Message-ID: <never>\n");
    write_file(spool + "/readonly/e.txt", "Message-ID: <e>\n");
    set_attributes(spool + "/hidden.txt", FILE_ATTRIBUTE_HIDDEN);
    set_attributes(spool + "/system.txt", FILE_ATTRIBUTE_SYSTEM);
    set_attributes(spool + "/hid", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    set_attributes(spool + "/sys", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);
    set_attributes(spool + "/readonly/e.txt", FILE_ATTRIBUTE_READONLY);
    ProcessResult r = tool("artindex", {spool, news});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::string history = read_file(news + "/history");
    EXPECT_EQ(history.substr(0, 5), "<a>\r\n");  // the top directory's own first
    EXPECT_TRUE(history == "<a>\r\n<b>\r\n<e>\r\n" || history == "<a>\r\n<e>\r\n<b>\r\n") << history;
}

TEST(ToolsWin32, ArgumentsWithBlanksBackslashesAndNonAsciiArriveWhole)
{
    TempDir dir;
    std::string spool = dir / "sp\xc3\xb6ol with blanks";          // spöol
    std::string name = "gr\xc3\xbc\xc3\x9f" "e/\xe2\x82\xac.lck";  // grüße/€.lck
    write_file(spool + "/" + name, "");
    // A trailing backslash must not swallow the quote that ends the argument.
    ProcessResult r = tool("unjammer", {"-v", spool + "\\"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "UNJAMMER: deleting '" + spool + "\\/" + name + "'\n");
    EXPECT_FALSE(exists(spool + "/" + name));

    std::string news = dir / "n\xc3\xa9ws";  // néws
    write_file(spool + "/a.txt", "Message-ID: <\xc3\xa9t\xc3\xa9@x>\r\n");
    make_dirs(news);
    r = tool("artindex", {spool, news});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(news + "/history"), "<\xc3\xa9t\xc3\xa9@x>\r\n");
    write_file(news + "/history.lck", "");
    r = tool("artindex", {spool, news});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ARTINDEX: Could not lock history file '" + news + "\\history'\n");
}

TEST(ToolsWin32, CommandLineIsSplitByTheRuntimesRules)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"00:00-00:00"}, 1},
        {{"00:00-00:00 and more"}, 1},   // one argument: the blanks were quoted
        {{"\"00:00-00:00\""}, 3},       // the quotes are the argument's own
        {{"00:00-00:00\\"}, 1},         // a trailing backslash keeps its quote closed
        {{"00:00-00:00", ""}, 2},         // an empty argument counts
    };
    for (const Case& c : cases) {
        ProcessResult r = tool("hourgate", c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " (" << c.args.size() << ")";
    }
}

TEST(DuecheckWin32, ReadOnlyStampCannotBeUpdated)
{
    TempDir dir;
    std::string stamp = dir / "st\xc3\xa4mp";  // stämp
    write_file(stamp, "100000\r\n");
    set_attributes(stamp, FILE_ATTRIBUTE_READONLY);
    ProcessResult r = tool("duecheck", {stamp, "1", "days"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "DUECHECK: can't update '" + stamp + "'\n");
    EXPECT_EQ(read_file(stamp), "100000\r\n");
    set_attributes(stamp, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(tool("duecheck", {stamp, "1", "days"}).status, 1);
    EXPECT_EQ(tool("duecheck", {stamp, "1", "days"}).status, 0);
}

TEST(ToolsWin32, NewsDirectorySpoolAndStampLongerThanMaxPathAreUsedWhole)
{
    TempDir dir;
    std::string deep = past_max_path(dir.path());
    std::string spool = deep + "/spool";
    std::string news = deep + "/news";
    make_long_dirs(spool + "/g");
    make_long_dirs(news);
    make_long_file(spool + "/g/a.txt", "Message-ID: <a>\r\n");
    make_long_file(spool + "/g/left.lck", "");
    ProcessResult r = tool("artindex", {spool, news});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_long_file(news + "/history"), "<a>\r\n");
    EXPECT_EQ(read_long_file(news + "/history.lck"), "<missing>");
    make_long_file(news + "/history.lck", "");
    r = tool("artindex", {spool, news});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ARTINDEX: Could not lock history file '" + news + "\\history'\n");

    r = tool("unjammer", {"-v", spool});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "UNJAMMER: deleting '" + spool + "/g/left.lck'\n");
    EXPECT_EQ(read_long_file(spool + "/g/left.lck"), "<missing>");

    std::string stamp = deep + "/stamp";
    make_long_file(stamp, "100000\r\n");
    EXPECT_EQ(tool("duecheck", {stamp, "1", "days"}).status, 1);
    EXPECT_NE(read_long_file(stamp), "100000\r\n");
    EXPECT_NE(read_long_file(stamp), "<missing>");
    EXPECT_EQ(tool("duecheck", {stamp, "1", "days"}).status, 0);
}

// Runs a command line as given, in UTF-16, with standard output read back.
ProcessResult run_command_line(std::wstring command_line)
{
    ProcessResult result;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end;
    HANDLE write_end;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0))
        return result;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    BOOL started =
        CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    CloseHandle(write_end);
    if (started) {
        char buffer[512];
        DWORD got = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
            result.out.append(buffer, got);
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD status = 0;
        GetExitCodeProcess(process.hProcess, &status);
        result.status = static_cast<int>(status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(read_end);
    return result;
}

TEST(ToolsWin32, CommandLineThatUtf8CannotCarryIsRefused)
{
    struct Case {
        const char* tool;
        const wchar_t* args;
        int status;
        const char* name;
    };
    // A lone surrogate: Windows passes it on, UTF-8 has no form for it.
    const Case cases[] = {
        {"artindex", L"spool\xD800 news", 3, "ARTINDEX"},
        {"unjammer", L"-v \xDC00", 2, "UNJAMMER"},
        {"duecheck", L"st\xD800mp 1 days", 3, "DUECHECK"},
        {"hourgate", L"00:00-00:00\xDBFF", 3, "HOURGATE"},
    };
    for (const Case& c : cases) {
        ProcessResult r = run_command_line(L"\"" + wide(tool_path(c.tool)) + L"\" " + c.args);
        EXPECT_EQ(r.status, c.status) << c.tool;
        EXPECT_EQ(r.out.rfind(std::string(c.name) + ": ", 0), 0u) << c.tool << ": " << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
}


// The nightly job's own order with a virus scanner or an indexer holding a
// left lock open for reading (sharing everything): the sweep frees the
// lock's name at once, so the rebuild straight after takes the lock.
TEST(UnjammerWin32, LockHeldOpenByAReaderIsSweptSoThatTheNextRebuildRuns)
{
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";
    write_file(spool + "/a.txt", "Message-ID: <a>\r\n");
    write_file(news + "/history.lck", "");
    HANDLE reader = CreateFileW(wide(news + "/history.lck").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ProcessResult swept = tool("unjammer", {"-v", news});
    ProcessResult rebuilt = tool("artindex", {spool, news});
    CloseHandle(reader);
    EXPECT_EQ(swept.status, 0);
    EXPECT_EQ(swept.out, "UNJAMMER: deleting '" + news + "/history.lck'\n");
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
    EXPECT_EQ(rebuilt.out, "");
    EXPECT_EQ(read_file(news + "/history"), "<a>\r\n");
    EXPECT_FALSE(exists(news + "/history.lck"));
    // Once the reader has let go, nothing of the lock is left.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(news + "/*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::wstring> names;
    do
        names.emplace_back(found.cFileName);
    while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L".", L"..", L"history"}));
}

// A news directory given with a separator at its end, in either form, as
// POSIX takes "news/": the lock and the history are made inside it.
TEST(ArtindexWin32, NewsDirectoryWithATrailingSeparatorIsLockedAndWritten)
{
    TempDir dir;
    std::string spool = dir / "spool";
    std::string news = dir / "news";
    write_file(spool + "/a.txt", "Message-ID: <a>\r\n");
    make_dirs(news);
    std::string device_form = "\\\\?\\" + news;
    std::replace(device_form.begin(), device_form.end(), '/', '\\');
    for (const std::string& given : {news + "\\", news + "/", device_form + "\\", device_form + "\\\\"}) {
        std::remove((news + "/history").c_str());
        ProcessResult r = tool("artindex", {spool, given});
        EXPECT_EQ(r.status, 0) << given << ": " << r.out;
        EXPECT_EQ(r.out, "") << given;
        EXPECT_EQ(read_file(news + "/history"), "<a>\r\n") << given;
        EXPECT_FALSE(exists(news + "/history.lck")) << given;
        r = tool("unjammer", {"-v", given});
        EXPECT_EQ(r.status, 0) << given;
    }
}


// Command lines as written by hand or by other programs, split as the C
// runtime splits them; artindex names the news directory it was given when
// it cannot lock it (no such directory, or a name Windows cannot hold).
TEST(ToolsWin32, QuotesWithinAQuotedStretchAreSplitAsTheRuntimeSplitsThem)
{
    struct Case {
        const wchar_t* news;  // as written on the command line
        const char* given;    // the argument artindex sees
    };
    const Case cases[] = {
        {L"\"a\"\"b\"", "a\"b"},      // two quotes in a stretch give one, the stretch goes on
        {L"\"a\"\" b\"", "a\" b"},    // so the blank after them stays within it
        {L"\"\"\"\"", "\""},
        {L"a\"\"b", "ab"},            // outside a stretch they open and close one
        {L"\"a\"b", "ab"},
        {L"\"a\\\"b\"", "a\"b"},     // an escaped quote
        {L"\"a\\\\\"b", "a\\b"},    // two backslashes before a quote give one
        {L"a\\\\b", "a\\\\b"},      // backslashes before anything else stand
    };
    for (const Case& c : cases) {
        ProcessResult r = run_command_line(L"\"" + wide(tool_path("artindex")) + L"\" spool-missing " + c.news);
        EXPECT_EQ(r.status, 1) << c.given;
        EXPECT_EQ(r.out, std::string("ARTINDEX: Could not lock history file '") + c.given + "\\history'\r\n");
    }
}


// The reading threads change nothing on Win32 either: the same spools
// rebuilt with every article read in turn and with several numbers of
// threads give the same history, the same messages in the same order and
// the same status.
struct ArtindexPoolWin32 : ::testing::Test {
    TempDir dir;
    std::string spool = dir / "spool";

    Rebuilt rebuild(const std::vector<std::string>& program, const std::string& name)
    {
        std::string news = dir / name;
        make_dirs(news);
        std::vector<std::string> argv = program;
        argv.push_back(spool);
        argv.push_back(news);
        Rebuilt r{run_process(argv), exists(news + "/history") ? read_file(news + "/history") : "<none>"};
        return r;
    }

    void expect_same_rebuilds()
    {
        Rebuilt in_turn = rebuild({tool_path("artindex_workers"), "0"}, "news-in-turn");
        const std::vector<std::pair<std::vector<std::string>, std::string>> pooled{
            {{tool_path("artindex")}, "news-default"},
            {{tool_path("artindex_workers"), "1"}, "news-1"},
            {{tool_path("artindex_workers"), "3"}, "news-3"},
            {{tool_path("artindex_workers"), "16"}, "news-16"},
        };
        for (const auto& [program, name] : pooled) {
            SCOPED_TRACE(name);
            expect_same_as_in_turn(rebuild(program, name), in_turn);
        }
    }
};

// The spool of long ids, digests and results around every limit; among its
// articles some the tools cannot open (held open by the test without
// sharing), hidden and system ones, and a hidden group.
TEST_F(ArtindexPoolWin32, LongIdsDigestsAndResultsAroundEveryLimit)
{
    std::vector<HANDLE> held;
    write_long_ids_spool(spool, [&](int i, const std::string& path) {
        if (i % 97 == 0)
            held.push_back(CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        else if (i % 89 == 0)
            set_attributes(path, i % 2 ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_SYSTEM);
    });
    write_file(spool + "/hid/a.txt", "Message-ID: <hidden>\n");
    set_attributes(spool + "/hid", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    expect_same_rebuilds();
    for (HANDLE h : held)
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
}

// More articles than are ever in flight at once, so that the threads'
// window and the room for the paths come round several times.
TEST_F(ArtindexPoolWin32, SpoolLargerThanWhatIsInFlight)
{
    std::string group = spool + "/" + std::string(60, 'g');
    for (int i = 0; i < 5000; ++i) {
        std::string sub = group + "/" + std::to_string(i % 3) + std::string(40, 's');
        std::string text = i % 7 == 0 ? "Subject: none\n" : "Message-ID: <" + std::to_string(i) + "@x>\n";
        write_file(sub + "/" + std::to_string(i) + std::string(40, 'n') + ".txt", text);
    }
    write_file(group + "/0" + std::string(40, 's') + "/sub/a.txt", "Message-ID: <below>\n");
    expect_same_rebuilds();
}

}  // namespace
