/*
 * Builds real directory trees in temporary directories, runs the spool walk over them and compares
 * the paths its callback receives with the exact list expected. Some callbacks also open or remove
 * the entry through the directory handle and name they are given, so the walk is tested together
 * with the file calls that depend on it. The last test leaves the walk out and checks that the
 * path-based file calls refuse a read-only file. Each test makes its own tree, so none depends on
 * another having run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <windows.h>

#include "file_io.h"
#include "process.h"
#include "win32/attributes.h"
#include "spool_walk.h"

// What the walk meets on Windows alone: attributes, short 8.3 aliases, names
// outside ASCII and paths longer than MAX_PATH.

namespace {

std::vector<std::string> walked(const std::string& top, const char* pattern)
{
    // The path is copied into a string of its own, so the result doesn't depend on how long the
    // walk keeps file.path valid.
    std::vector<std::string> paths;
    spool_walk(top.c_str(), pattern, [&](const WalkFile& file) { paths.emplace_back(file.path); });
    // Sorted by byte value, so the expected lists must be written in that order, whatever order
    // the file system lists in.
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(SpoolWalkWin32, HiddenAndSystemEntriesAreNeitherHandedOverNorEntered)
{
    TempDir dir;
    std::string top = dir / "spool";
    for (const char* name : {"plain.lck", "hidden.lck", "system.lck", "readonly.lck", "archive.lck",
                             "hid/inner.lck", "sys/inner.lck", "both/inner.lck", "ro/inner.lck"})
        write_file(top + "/" + name, "");
    set_attributes(top + "/hidden.lck", FILE_ATTRIBUTE_HIDDEN);
    set_attributes(top + "/system.lck", FILE_ATTRIBUTE_SYSTEM);
    set_attributes(top + "/readonly.lck", FILE_ATTRIBUTE_READONLY);
    set_attributes(top + "/archive.lck", FILE_ATTRIBUTE_ARCHIVE);
    // Directories get their attributes only after the files inside them have been written.
    set_attributes(top + "/hid", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    set_attributes(top + "/sys", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);
    set_attributes(top + "/both", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    set_attributes(top + "/ro", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
    // Four of the nine files remain: read-only and archive hide nothing, and a read-only directory
    // is still entered.
    EXPECT_EQ(walked(top, "*.lck"), (std::vector<std::string>{top + "/archive.lck", top + "/plain.lck",
                                                              top + "/readonly.lck", top + "/ro/inner.lck"}));
}

TEST(SpoolWalkWin32, PatternsMatchTheLongNameAloneNotItsShortAlias)
{
    TempDir dir;
    std::string top = dir / "spool";
    // Each has an 8.3 alias with the extension TXT (LONGNA~1.TXT and the like).
    for (const char* name : {"long.txtx", "article.txt~", "notes.txt.bak", "a.b.TXT", "Mixed.TxT"})
        write_file(top + "/" + name, "");
    // Matching ignores case, but the sort does not: 'M' (0x4D) comes before 'a' (0x61).
    EXPECT_EQ(walked(top, "*.txt"), (std::vector<std::string>{top + "/Mixed.TxT", top + "/a.b.TXT"}));
}

TEST(SpoolWalkWin32, NamesOutsideAsciiArriveAsUtf8AndOpen)
{
    TempDir dir;
    std::string top = dir / "sp\xc3\xb6ol";                            // spöol
    // The literal is split before "e/" because a hex escape takes every hex digit that follows,
    // and would read \x9fe as one value.
    std::string article = top + "/gr\xc3\xbc\xc3\x9f" "e/\xe2\x82\xac.txt";  // grüße/€.txt
    write_file(article, "Message-ID: <x>\r\n");
    std::vector<std::string> paths;
    std::string read;
    spool_walk(top.c_str(), "*.txt", [&](const WalkFile& file) {
        paths.emplace_back(file.path);
        InputFile in;
        // A failed ASSERT here leaves only the lambda; the walk goes on, and the comparison of
        // read below then fails too.
        ASSERT_EQ(input_open_in(file.dir, file.name, &in), 0);
        char buffer[64];
        long got = input_read(in, buffer, sizeof buffer);
        // Closed before got is checked, so a failed read doesn't leave the file open.
        input_close(in);
        ASSERT_GT(got, 0);
        read.assign(buffer, static_cast<std::size_t>(got));
    });
    EXPECT_EQ(paths, (std::vector<std::string>{article}));
    EXPECT_EQ(read, "Message-ID: <x>\r\n");
}

TEST(SpoolWalkWin32, TreeLongerThanMaxPathIsWalkedWhole)
{
    TempDir dir;
    // Made through "\\?\", the one form of path that may be this long.
    std::wstring path = L"\\\\?\\" + wide(dir.path());
    std::string expected = dir.path() + "/spool";
    path += L"\\spool";
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    std::string name(60, 'n');
    // Twelve levels of 61 characters add 732 to the path, well past MAX_PATH (260), while each
    // single name stays short enough for the file system.
    for (int level = 0; level < 12; ++level) {
        path += L"\\" + wide(name);
        expected += "/" + name;
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << level;
    }
    HANDLE h = CreateFileW((path + L"\\bottom.lck").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Opened with no sharing, so the removal during the walk would fail while this handle was
    // open.
    CloseHandle(h);
    std::vector<std::string> paths;
    spool_walk((dir / "spool").c_str(), "*.lck", [&](const WalkFile& file) {
        paths.emplace_back(file.path);
        EXPECT_EQ(file_remove_in(file.dir, file.name), 0);
    });
    EXPECT_EQ(paths, (std::vector<std::string>{expected + "/bottom.lck"}));
    EXPECT_EQ(GetFileAttributesW((path + L"\\bottom.lck").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(SpoolWalkWin32, ReparsePointsAreNeitherFollowedNorHandedOver)
{
    TempDir dir;
    std::string top = dir / "spool";
    write_file(top + "/a.lck", "");
    write_file(dir / "outside/far.lck", "");
    CreateSymbolicLinkW(wide(top + "/out").c_str(), wide(dir / "outside").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
    CreateSymbolicLinkW(wide(top + "/link.lck").c_str(), wide(dir / "outside/far.lck").c_str(), 0);
    // wine 8 answers TRUE and makes nothing.
    int made = 0;
    // The attributes are those of the link itself, not its target, so this tells whether each link
    // really exists.
    for (const char* link : {"/out", "/link.lck"}) {
        DWORD attributes = GetFileAttributesW(wide(top + link).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            ++made;
            EXPECT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT) << link;
        }
    }
    // One link is enough to go on; the test is skipped only when neither was made.
    if (made == 0)
        GTEST_SKIP() << "symbolic links cannot be made here";
    // Following /out would add out/far.lck, and handing over the file link would add link.lck, as
    // both match the pattern.
    EXPECT_EQ(walked(top, "*.lck"), (std::vector<std::string>{top + "/a.lck"}));
}

TEST(FileIoWin32, ReadOnlyFilesAreNeitherRemovedNorRewritten)
{
    TempDir dir;
    std::string file = dir / "history";
    write_file(file, "old\r\n");
    set_attributes(file, FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(file_remove(file.c_str()), -1);
    OutputFile out;
    EXPECT_EQ(output_create(file.c_str(), &out), -1);
    EXPECT_EQ(file_create_exclusive(file.c_str()), -1);
    // The old contents show that output_create refused before it emptied the file.
    EXPECT_EQ(read_file(file), "old\r\n");
}

}  // namespace
