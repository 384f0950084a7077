#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "file_io.h"
#include "lock.h"
#include "lock_file.h"
#include "process.h"
#include "utf16.h"
#include "win32/attributes.h"
#include "win32_dir.h"

// The Win32 layer below the walk: what it takes as a directory, a file or
// a link, that it reaches entries through the handle it holds and not by a
// path, and that it calls no operator new (whose failure, without
// exceptions, would end the process while a lock is held).

namespace {

int new_calls = 0;
bool counting_new = false;

}  // namespace

// The replacements below are the pair of malloc and free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation of this test program passes here, so a test can tell
// whether the code it calls took any.
void* operator new(std::size_t size)
{
    if (counting_new)
        ++new_calls;
    void* room = std::malloc(size == 0 ? 1 : size);
    if (room == nullptr)
        throw std::bad_alloc();
    return room;
}

void operator delete(void* room) noexcept
{
    std::free(room);
}

void operator delete(void* room, std::size_t) noexcept
{
    std::free(room);
}

namespace {

void collect_name(void* names, const char* name, EntryKind)
{
    static_cast<std::vector<std::string>*>(names)->emplace_back(name);
}

std::vector<std::string> listed(DirHandle dir)
{
    std::vector<std::string> names;
    EXPECT_EQ(dir_list(dir, collect_name, &names), 0);
    return names;
}

TEST(EntryKindWin32, ByAttributesAndReparseTag)
{
    struct Case {
        DWORD attributes;
        DWORD tag;
        EntryKind kind;
    };
    constexpr DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT;
    constexpr DWORD directory = FILE_ATTRIBUTE_DIRECTORY;
    const Case cases[] = {
        {FILE_ATTRIBUTE_NORMAL, 0, EntryKind::regular},
        {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, 0, EntryKind::regular},
        {directory, 0, EntryKind::directory},
        {FILE_ATTRIBUTE_HIDDEN, 0, EntryKind::other},
        {directory | FILE_ATTRIBUTE_SYSTEM, 0, EntryKind::other},
        {FILE_ATTRIBUTE_DEVICE, 0, EntryKind::other},
        // Name surrogates stand for another name: never followed, silent.
        {directory | reparse, IO_REPARSE_TAG_MOUNT_POINT, EntryKind::other},  // a junction
        {directory | reparse, IO_REPARSE_TAG_SYMLINK, EntryKind::other},
        {reparse, IO_REPARSE_TAG_SYMLINK, EntryKind::other},
        {reparse, 0, EntryKind::other},  // no tag to tell what it is
        // Reparse points that are files or directories to their users.
        {reparse, IO_REPARSE_TAG_DEDUP, EntryKind::regular},
        {reparse | FILE_ATTRIBUTE_OFFLINE, IO_REPARSE_TAG_HSM, EntryKind::regular},
        {reparse, 0x9000001Au /* a cloud placeholder */, EntryKind::regular},
        {directory | reparse, 0x9000001Au, EntryKind::directory},
        {reparse | FILE_ATTRIBUTE_HIDDEN, IO_REPARSE_TAG_DEDUP, EntryKind::other},
        {reparse, 0x9000F01Au /* its last variant */, EntryKind::regular},
        {reparse, 0x80000006u /* HSM2 */, EntryKind::regular},
        {reparse, 0x80000017u /* WOF */, EntryKind::regular},
        {reparse, 0x80000018u /* WCI */, EntryKind::regular},
        {reparse, 0x90001018u /* WCI_1 */, EntryKind::regular},
        {directory | reparse, 0x80000021u /* ONEDRIVE */, EntryKind::directory},
        // Reparse points that are no file's data: never read, never removed.
        {reparse, 0x80000023u /* AF_UNIX, a socket */, EntryKind::other},
        {reparse, 0x80000024u /* LX_FIFO */, EntryKind::other},
        {reparse, 0x80000025u /* LX_CHR */, EntryKind::other},
        {reparse, 0x80000026u /* LX_BLK */, EntryKind::other},
        {reparse, 0x80000014u /* NFS */, EntryKind::other},
        {reparse, 0x8000001Bu /* APPEXECLINK */, EntryKind::other},
        {reparse, 0xA000001Fu /* WCI_TOMBSTONE */, EntryKind::other},
        {reparse, 0x9000101Bu /* not a cloud tag */, EntryKind::other},
        {directory | reparse, 0x80000099u /* unknown */, EntryKind::other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(win32_kind(c.attributes, c.tag), c.kind) << std::hex << c.attributes << " tag " << c.tag;
}

TEST(DirSearchWin32, ChildIsOpenedOnlyWhenOneEntryNamesARealDirectory)
{
    TempDir dir;
    std::string top = dir / "spool";
    for (const char* name : {"sub/deeper/x.lck", "file.lck", "hid/x.lck", "sys/x.lck"})
        write_file(top + "/" + name, "");
    set_attributes(top + "/hid", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    set_attributes(top + "/sys", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);
    DirHandle parent;
    ASSERT_EQ(dir_open(top.c_str(), &parent), 0);
    struct Case {
        const char* name;
        int result;
    };
    // Only a name of the directory itself: nothing that climbs out or goes
    // two levels down, and no stream of an entry.
    const Case cases[] = {{"sub", 0},          {"SUB", 0},    {"file.lck", -1}, {"hid", -1}, {"sys", -1},
                          {"missing", -1},     {"", -1},      {".", -1},        {"..", -1},  {"sub/deeper", -1},
                          {"sub\\deeper", -1}, {"sub:x", -1}, {"..\\spool", -1}};
    for (const Case& c : cases) {
        DirHandle child;
        EXPECT_EQ(dir_open_child(parent, c.name, &child), c.result) << c.name;
        if (c.result == 0)
            dir_close(child);
    }
    InputFile in;
    EXPECT_EQ(input_open_in(parent, "sub", &in), -1);
    EXPECT_EQ(input_open_in(parent, "sub/deeper/x.lck", &in), -1);
    EXPECT_EQ(file_remove_in(parent, "sub"), -1);
    EXPECT_EQ(file_remove_in(parent, "sub/deeper/x.lck"), -1);
    EXPECT_TRUE(exists(top + "/sub/deeper/x.lck"));
    dir_close(parent);
}

TEST(DirSearchWin32, EntriesAreReachedThroughTheHeldHandleNotByPath)
{
    // wine (8) finds an open file by the path it was opened with, so after a
    // rename it answers no question about what was opened relative to it.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
        GTEST_SKIP() << "wine does not follow a directory that is renamed while open";
    TempDir dir;
    std::string top = dir / "spool";
    write_file(top + "/sub/inner.lck", "inner");
    DirHandle held;
    ASSERT_EQ(dir_open(top.c_str(), &held), 0);
    // The tree moves away while held: its old path leads nowhere, and what
    // the handle reaches is still the tree that was opened.
    ASSERT_TRUE(MoveFileW(wide(top).c_str(), wide(dir / "moved").c_str()));
    DirHandle sub;
    ASSERT_EQ(dir_open_child(held, "sub", &sub), 0);
    EXPECT_EQ(listed(sub), (std::vector<std::string>{"inner.lck"}));
    InputFile in;
    EXPECT_EQ(input_open_in(sub, "inner.lck", &in), 0);
    char buffer[16];
    EXPECT_EQ(input_read(in, buffer, sizeof buffer), 5);
    input_close(in);
    EXPECT_EQ(file_remove_in(sub, "inner.lck"), 0);
    EXPECT_FALSE(exists(dir / "moved/sub/inner.lck"));
    dir_close(sub);
    dir_close(held);
}

TEST(DirSearchWin32, ParentIsFoundAgainOnlyWhenItIsTheOneExpected)
{
    TempDir dir;
    std::string top = dir / "spool";
    make_dirs(top + "/sub");
    DirHandle parent;
    DirHandle child;
    DirIdentity expected;
    ASSERT_EQ(dir_open(top.c_str(), &parent), 0);
    ASSERT_EQ(dir_identity(parent, &expected), 0);
    ASSERT_EQ(dir_open_child(parent, "sub", &child), 0);
    DirHandle again;
    ASSERT_EQ(dir_open_parent(child, expected, &again), 0);
    DirIdentity found;
    ASSERT_EQ(dir_identity(again, &found), 0);
    EXPECT_EQ(found.device, expected.device);
    EXPECT_EQ(found.inode, expected.inode);
    dir_close(again);
    DirIdentity other = expected;
    other.inode ^= 1;
    EXPECT_EQ(dir_open_parent(child, other, &again), -1);
    // Copied before the move: wine (8) opens through a handle by the path it
    // was opened with, which the move takes away.
    DirHandle copy;
    ASSERT_EQ(dir_duplicate(child, &copy), 0);
    // Moved elsewhere, the child's parent is no longer the one expected.
    make_dirs(top + "/elsewhere");
    ASSERT_TRUE(MoveFileW(wide(top + "/sub").c_str(), wide(top + "/elsewhere/sub").c_str()));
    EXPECT_EQ(dir_open_parent(child, expected, &again), -1);
    dir_close(child);
    dir_close(parent);
    EXPECT_EQ(dir_identity(copy, &found), 0);  // open on its own
    dir_close(copy);
}

std::string read_handle(HANDLE h)
{
    char buffer[64];
    DWORD got = 0;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr))
        return "(unreadable)";
    return std::string(buffer, got);
}

TEST(DirSearchWin32, ReopenThroughTheFilterReachesTheHeldFileItself)
{
    TempDir dir;
    std::string top = dir / "spool";
    write_file(top + "/a.txt", "held");
    make_dirs(top + "/sub");
    DirHandle parent;
    ASSERT_EQ(dir_open(top.c_str(), &parent), 0);
    HANDLE file;
    ASSERT_EQ(win32_open_in(parent, "a.txt", GENERIC_READ | SYNCHRONIZE, FILE_NON_DIRECTORY_FILE, &file), 0);
    HANDLE again;
    ASSERT_EQ(win32_reopen_through_filter(file, GENERIC_READ, win32_share_all, 0, &again), 0);
    CloseHandle(file);  // the new handle stands on its own
    EXPECT_EQ(read_handle(again), "held");
    CloseHandle(again);
    // A directory, opened again as one, lists.
    DirHandle sub;
    ASSERT_EQ(dir_open_child(parent, "sub", &sub), 0);
    ASSERT_EQ(win32_reopen_through_filter(win32_handle(sub), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                          win32_share_all, FILE_FLAG_BACKUP_SEMANTICS, &again),
              0);
    Win32Entry entry;
    ASSERT_EQ(win32_entry_of(again, &entry), 0);
    EXPECT_EQ(entry.kind, EntryKind::directory);
    CloseHandle(again);
    dir_close(sub);
    dir_close(parent);
}

TEST(FileIoWin32, ReopenedWriterStillKeepsOtherWritersOut)
{
    TempDir dir;
    std::string path = dir / "history";
    write_file(path, "old");
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(win32_reopen_for_writing(&h), 0);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "new", 3, &written, nullptr));
    HANDLE other = CreateFileW(wide(path).c_str(), GENERIC_WRITE, win32_share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE)
        CloseHandle(other);
    CloseHandle(h);
    EXPECT_EQ(read_file(path), "new");
}

struct NestedListing {
    DirHandle copy;
    std::vector<std::string> outer;
    std::vector<std::string> inner;
};

// Lists the copy in full while the first listing is at its first entry.
void list_copy_within(void* context, const char* name, EntryKind)
{
    auto* nested = static_cast<NestedListing*>(context);
    if (nested->outer.empty()) {
        EXPECT_EQ(dir_list(nested->copy, collect_name, &nested->inner), 0);
    }
    nested->outer.emplace_back(name);
}

TEST(DirSearchWin32, CopyListsOnItsOwnWhileTheOriginalIsListing)
{
    TempDir dir;
    std::string top = dir / "spool";
    // More entries than one batch of the listing holds, so that the first
    // listing must go on reading after the copy's listing has run.
    constexpr std::size_t count = 600;
    for (std::size_t i = 0; i < count; ++i)
        write_file(top + "/" + std::to_string(i) + std::string(60, 'n') + ".txt", "");
    DirHandle held;
    ASSERT_EQ(dir_open(top.c_str(), &held), 0);
    NestedListing nested;
    ASSERT_EQ(dir_duplicate(held, &nested.copy), 0);
    ASSERT_EQ(dir_list(held, list_copy_within, &nested), 0);
    EXPECT_EQ(nested.outer.size(), count);
    EXPECT_EQ(nested.inner.size(), count);
    dir_close(nested.copy);
    dir_close(held);
}

struct Kinded {
    std::vector<std::pair<std::string, EntryKind>> entries;
};

void collect_kind(void* kinded, const char* name, EntryKind kind)
{
    static_cast<Kinded*>(kinded)->entries.emplace_back(name, kind);
}

TEST(DirSearchWin32, PlainListingFormFindsWhatTheFormWithIdsFinds)
{
    TempDir dir;
    std::string top = dir / "spool";
    for (const char* name : {"a.txt", "sub/x.lck", "hidden.lck", "n\xc3\xa9ws.txt"})
        write_file(top + "/" + name, "");
    set_attributes(top + "/hidden.lck", FILE_ATTRIBUTE_HIDDEN);
    DirHandle held;
    ASSERT_EQ(dir_open(top.c_str(), &held), 0);
    Kinded with_ids;
    Kinded plain;
    ASSERT_EQ(dir_list(held, collect_kind, &with_ids), 0);
    ASSERT_EQ(win32_list_plain(held, collect_kind, &plain), 0);
    std::sort(with_ids.entries.begin(), with_ids.entries.end());
    std::sort(plain.entries.begin(), plain.entries.end());
    EXPECT_EQ(plain.entries, with_ids.entries);
    EXPECT_EQ(plain.entries.size(), 4u);
    dir_close(held);
}

TEST(FileIoWin32, OnlyPlainFilesAreRemovedFromADirectory)
{
    TempDir dir;
    std::string top = dir / "spool";
    for (const char* name : {"plain.lck", "readonly.lck", "hidden.lck", "system.lck", "dir.lck/x"})
        write_file(top + "/" + name, "");
    set_attributes(top + "/readonly.lck", FILE_ATTRIBUTE_READONLY);
    set_attributes(top + "/hidden.lck", FILE_ATTRIBUTE_HIDDEN);
    set_attributes(top + "/system.lck", FILE_ATTRIBUTE_SYSTEM);
    DirHandle held;
    ASSERT_EQ(dir_open(top.c_str(), &held), 0);
    EXPECT_EQ(file_remove_in(held, "plain.lck"), 0);
    EXPECT_EQ(file_remove_in(held, "plain.lck"), -1);
    for (const char* kept : {"readonly.lck", "hidden.lck", "system.lck", "dir.lck"}) {
        EXPECT_EQ(file_remove_in(held, kept), -1) << kept;
        EXPECT_TRUE(exists(top + "/" + kept)) << kept;
    }
    dir_close(held);
}

TEST(LongPathWin32, EveryPathTakesTheFormWithoutALengthLimit)
{
    WidePath full;
    wchar_t here[MAX_PATH];
    DWORD size = GetCurrentDirectoryW(MAX_PATH, here);
    ASSERT_GT(size, 0u);
    std::wstring cwd(here, size);
    if (cwd.back() == L'\\')
        cwd.pop_back();
    struct Case {
        const char* path;
        std::wstring form;
    };
    const Case cases[] = {
        {"C:/news", L"\\\\?\\C:\\news"},
        {"C:\\news\\\\", L"\\\\?\\C:\\news"},  // no separator at the end
        {"C:/", L"\\\\?\\C:\\"},               // but the root's
        {"C:/spool/../news/./x", L"\\\\?\\C:\\news\\x"},
        {"news", L"\\\\?\\" + cwd + L"\\news"},
        {"//server/share/news", L"\\\\?\\UNC\\server\\share\\news"},
        {"\\\\?\\C:\\as is", L"\\\\?\\C:\\as is"},
        {"\\\\?\\C:/taken/as is. ", L"\\\\?\\C:\\taken\\as is. "},  // nothing trimmed
        {"\\\\?\\C:\\", L"\\\\?\\C:\\"},                            // a volume's root keeps its separator
        {"\\\\?\\C:\\news\\", L"\\\\?\\C:\\news"},
        // "\\.\" leads where "\\?\" does, but only the second lifts MAX_PATH.
        {"\\\\.\\C:\\", L"\\\\?\\C:\\"},
        {"\\\\.\\C:\\news\\..\\x", L"\\\\?\\C:\\x"},
        // A name joined to a directory given with its separator, or to a
        // root: no empty component, which the form "\\?\" refuses.
        {"\\\\?\\C:\\news\\/history.lck", L"\\\\?\\C:\\news\\history.lck"},
        {"\\\\?\\C:\\news\\\\history", L"\\\\?\\C:\\news\\history"},
        {"\\\\?\\C:\\/history.lck", L"\\\\?\\C:\\history.lck"},
        {"\\\\?\\C://news//", L"\\\\?\\C:\\news"},
        {"\\\\?\\UNC\\s\\sh\\/history.lck", L"\\\\?\\UNC\\s\\sh\\history.lck"},
        {"C:\\news\\/history.lck", L"\\\\?\\C:\\news\\history.lck"},
        {"\\\\?\\UNC\\s\\sh\\", L"\\\\?\\UNC\\s\\sh\\"},
        {"//server/share/", L"\\\\?\\UNC\\server\\share\\"},
        {"\\\\?\\Volume{1234}\\", L"\\\\?\\Volume{1234}\\"},
        {"C:/n\xc3\xa9ws", L"\\\\?\\C:\\n\u00e9ws"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(long_path(c.path, &full), 0) << c.path;
        EXPECT_EQ(std::wstring(full.text), c.form) << c.path;
    }
    std::string deep = "C:/" + std::string(20000, 'd') + "/" + std::string(12000, 'd');
    std::string too_deep = "C:/" + std::string(20000, 'd') + "/" + std::string(13000, 'd');
    EXPECT_EQ(long_path(deep.c_str(), &full), 0);
    EXPECT_EQ(std::wcslen(full.text), deep.size() + 4);
    for (const std::string& refused : {std::string(), std::string("C:/\xff"), too_deep})
        EXPECT_EQ(long_path(refused.c_str(), &full), -1) << refused.size();
}

TEST(FileIoWin32, OutputIsAPlainFileOrNothingIsTouched)
{
    TempDir dir;
    std::string history = dir / "history";
    write_file(history, "old\r\n");
    OutputFile out;
    ASSERT_EQ(output_create(history.c_str(), &out), 0);
    EXPECT_EQ(output_write(out, "new", 3), 0);
    EXPECT_EQ(output_close(out), 0);
    EXPECT_EQ(read_file(history), "new");
    std::string hidden = dir / "hidden";
    write_file(hidden, "kept");
    set_attributes(hidden, FILE_ATTRIBUTE_HIDDEN);
    make_dirs(dir / "directory");
    for (const std::string& refused : {dir / "directory", hidden, std::string("NUL"), dir / "missing/history"})
        EXPECT_EQ(output_create(refused.c_str(), &out), -1) << refused;
    EXPECT_EQ(read_file(hidden), "kept");
    EXPECT_TRUE(exists(dir / "directory"));
}

struct Counted {
    int regular = 0;
    int directories = 0;
};

void count_kind(void* counted, const char*, EntryKind kind)
{
    Counted& c = *static_cast<Counted*>(counted);
    ++(kind == EntryKind::directory ? c.directories : c.regular);
}

TEST(FileIoWin32, CallsNoOperatorNewAtAnyPathLength)
{
    // The layer's own code takes no memory at all; what this can see is
    // operator new, which the std::wstring and the like would call. The C
    // runtime's table of descriptors is its own and not counted.
    TempDir dir;
    std::string deep = past_max_path(dir.path());
    std::string spool = deep + "/spool";
    std::string news = deep + "/news";
    make_long_dirs(spool + "/sub");
    make_long_dirs(news);
    make_long_file(spool + "/sub/a.txt", "Message-ID: <a>\r\n");
    make_long_file(spool + "/sub/a.lck", "");
    make_long_file(spool + "/sub/b.lck", "");
    std::string history = news + "/history";
    const char text[] = "<a>\r\n";

    counting_new = true;
    new_calls = 0;
    DirHandle top;
    DirHandle sub;
    DirHandle copy;
    DirHandle again;
    DirIdentity top_id;
    Counted counted;
    InputFile in;
    OutputFile out;
    char buffer[64];
    HeldLock swept;
    Lock held;
    int results[] = {
        dir_open(spool.c_str(), &top),
        dir_identity(top, &top_id),
        dir_list(top, count_kind, &counted),
        dir_open_child(top, "sub", &sub),
        dir_duplicate(sub, &copy),
        dir_open_parent(sub, top_id, &again),
        input_open_in(sub, "a.txt", &in),
        input_read(in, buffer, sizeof buffer) == 17 ? 0 : -1,
        file_remove_in(copy, "a.lck"),
        lock_file_take_in(sub, "b.lck", &swept) == LockUse::free ? 0 : -1,
        lock_file_remove_in(sub, "b.lck", swept),
        lock_held(held = acquire_lock(news.c_str(), "history")) ? 0 : -1,
        output_create(history.c_str(), &out),
        output_write(out, text, sizeof text - 1),
        output_close(out),
        release_lock(held),
    };
    input_close(in);
    for (DirHandle d : {again, copy, sub, top})
        dir_close(d);
    counting_new = false;

    EXPECT_EQ(new_calls, 0);
    for (std::size_t i = 0; i < std::size(results); ++i)
        EXPECT_EQ(results[i], 0) << "step " << i;
    EXPECT_EQ(counted.directories, 1);
    EXPECT_EQ(counted.regular, 0);
    EXPECT_EQ(std::string(buffer, 17), "Message-ID: <a>\r\n");
}

}  // namespace
