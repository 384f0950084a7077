#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "dir_search.h"
#include "file_io.h"
#include "process.h"
#include "spool_walk.h"
#include "utf16.h"
#include "win32/attributes.h"

// Names as Windows keeps them, sequences of UTF-16 units that need not pair
// their surrogates, carried through the tools in UTF-8 and back.

namespace {

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    for (unsigned char c : bytes) {
        shown += digits[c >> 4];
        shown += digits[c & 15];
        shown += ' ';
    }
    return shown;
}

std::string to_utf8(const std::wstring& units, std::size_t room = 64)
{
    char text[64];
    if (wide_to_utf8_in(units.data(), units.size(), text, room) != 0)
        return "<refused>";
    return text;
}

std::wstring to_wide(const std::string& text, std::size_t room = 64)
{
    wchar_t wide[64];
    if (utf8_to_wide_in(text.c_str(), wide, room) != 0)
        return L"<refused>";
    return wide;
}

TEST(NamesWin32, EveryNameHasOneFormThatTurnsBackIntoTheSameUnits)
{
    struct Case {
        std::wstring units;
        std::string form;
    };
    const Case cases[] = {
        {L"", ""},
        {L"a.txt", "a.txt"},
        {L"\x7f", "\x7f"},
        {L"\x80", "\xc2\x80"},
        {L"\x7ff", "\xdf\xbf"},
        {L"\x800", "\xe0\xa0\x80"},
        {L"\xd7ff", "\xed\x9f\xbf"},
        {L"\xe000", "\xee\x80\x80"},
        {L"\xffff", "\xef\xbf\xbf"},
        {L"\xd800\xdc00", "\xf0\x90\x80\x80"},  // U+10000
        {L"\xd83d\xde00", "\xf0\x9f\x98\x80"},
        {L"\xdbff\xdfff", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
        // Surrogates without a partner, as NTFS takes them in a name.
        {L"a\xd800z.txt", "a\xed\xa0\x80z.txt"},
        {L"\xdbff", "\xed\xaf\xbf"},
        {L"\xdc00", "\xed\xb0\x80"},
        {L"\xdfff.lck", "\xed\xbf\xbf.lck"},
        {L"\xdc00\xd800", "\xed\xb0\x80\xed\xa0\x80"},  // a trail before a lead pairs with nothing
        {L"\xd800\xd800\xdc00", "\xed\xa0\x80\xf0\x90\x80\x80"},
        {L"\xd800\xdbff", "\xed\xa0\x80\xed\xaf\xbf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(to_utf8(c.units)), hex(c.form)) << hex(c.form);
        EXPECT_EQ(to_wide(c.form), c.units) << hex(c.form);
    }
    // A pair cut by the length given is a lead alone.
    const wchar_t pair[] = L"\xd83d\xde00";
    char text[8];
    ASSERT_EQ(wide_to_utf8_in(pair, 1, text, sizeof text), 0);
    EXPECT_EQ(hex(text), hex("\xed\xa0\xbd"));
}

TEST(NamesWin32, TextThatIsNoNameIsRefused)
{
    const char* const refused[] = {
        "\xed\xa0\x80\xed\xb0\x80",  // a pair written apart: U+10000 has its own form
        "\xed\xa0\xbd\xed\xb8\x80",
        "\xc0\x80",
        "\xc1\xbf",          // too long a form of U+0000 and U+007F
        "\xe0\x9f\xbf",      // of U+07FF
        "\xf0\x8f\xbf\xbf",  // of U+FFFF
        "\xf4\x90\x80\x80",  // past U+10FFFF
        "\xf5\x80\x80\x80",
        "\xf8\x88\x80\x80\x80",
        "\xff",
        "\xfe",
        "\x80",
        "a\xbfz",  // a continuation with nothing before it
        "\xc3",
        "\xe2\x82",
        "\xf0\x9f\x98",  // cut short at the end
        "\xe2\x28\xa1",
        "\xc3z",  // cut short in the middle
    };
    for (const char* text : refused)
        EXPECT_EQ(to_wide(text), L"<refused>") << hex(text);
    const wchar_t with_nul[] = {L'a', L'\0', L'b'};
    char out[8];
    EXPECT_EQ(wide_to_utf8_in(with_nul, 3, out, sizeof out), -1);
}

TEST(NamesWin32, EachConversionFitsItsRoomExactlyOrIsRefused)
{
    struct Case {
        std::wstring units;
        std::size_t bytes;  // of the UTF-8 form, its NUL not counted
    };
    const Case cases[] = {{L"abc", 3}, {L"\xe9", 2}, {L"\xd800", 3}, {L"x\xd83d\xde00", 5}};
    for (const Case& c : cases) {
        EXPECT_NE(to_utf8(c.units, c.bytes + 1), "<refused>") << c.bytes;
        EXPECT_EQ(to_utf8(c.units, c.bytes), "<refused>") << c.bytes;
        std::string form = to_utf8(c.units);
        EXPECT_EQ(to_wide(form, c.units.size() + 1), c.units) << c.bytes;
        EXPECT_EQ(to_wide(form, c.units.size()), L"<refused>") << c.bytes;
    }
    EXPECT_EQ(to_utf8(L"", 0), "<refused>");
    EXPECT_EQ(to_wide("", 0), L"<refused>");
}

struct Found {
    std::string names;
};

void found(void* context, const WalkFile& file)
{
    static_cast<Found*>(context)->names += std::string(file.name) + "\n";
}

TEST(NamesWin32, FileAndDirectoryNamesWithALoneSurrogateAreWalkedAndRemoved)
{
    TempDir dir;
    std::string spool = dir / "spool";
    make_dirs(spool);
    // Made through the system's own call by its units; wine keeps a name it
    // cannot give the Unix side in its own escaped form, or refuses it.
    std::wstring lone_dir = long_form(spool) + L"\\d\xd800";
    std::wstring lone_file = lone_dir + L"\\a\xdc00z.lck";
    if (!CreateDirectoryW(lone_dir.c_str(), nullptr))
        GTEST_SKIP() << "this file system takes no such name (" << GetLastError() << ")";
    HANDLE h = CreateFileW(lone_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    Found seen;
    spool_walk_visit(spool.c_str(), "*.lck", found, &seen);
    EXPECT_EQ(hex(seen.names), hex("a\xed\xb0\x80z.lck\n"));
    DirHandle top;
    ASSERT_EQ(dir_open(spool.c_str(), &top), 0);
    DirHandle sub;
    ASSERT_EQ(dir_open_child(top, "d\xed\xa0\x80", &sub), 0);
    EXPECT_EQ(file_remove_in(sub, "a\xed\xb0\x80z.lck"), 0);
    EXPECT_EQ(GetFileAttributesW(lone_file.c_str()), INVALID_FILE_ATTRIBUTES);
    dir_close(sub);
    dir_close(top);
}

}  // namespace
