#include "dir_search.h"

#include <climits>
#include <cstdlib>
#include <new>
#include <string>

#include <windows.h>

#include "utf16.h"
#include "win32_dir.h"

// A DirHandle names a slot of this table, which holds the directory's path in
// UTF-16. Win32 has no search relative to an open directory, so a path is
// what a search needs; holding one costs no system resource.

namespace {

std::wstring** slots = nullptr;
int slot_count = 0;

int take_slot(std::wstring* path, DirHandle* dir)
{
    int free_slot = 0;
    while (free_slot < slot_count && slots[free_slot] != nullptr)
        ++free_slot;
    if (free_slot == slot_count) {
        int grown = slot_count == 0 ? 16 : slot_count * 2;
        void* more = std::realloc(slots, static_cast<std::size_t>(grown) * sizeof *slots);
        if (more == nullptr) {
            delete path;
            return -1;
        }
        slots = static_cast<std::wstring**>(more);
        for (int i = slot_count; i < grown; ++i)
            slots[i] = nullptr;
        slot_count = grown;
    }
    slots[free_slot] = path;
    dir->token = free_slot;
    return 0;
}

int open_path(const std::wstring& path, DirHandle* dir)
{
    std::wstring* kept = new (std::nothrow) std::wstring(path);
    if (kept == nullptr)
        return -1;
    return take_slot(kept, dir);
}

bool is_dot_or_dotdot(const wchar_t* name)
{
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// The path in the form that Win32 takes at any length: absolute, with "\\?\"
// before it and no separator at its end. Win32 resolves "." and ".." by the
// letters of the path in any case, so nothing changes its meaning.
int long_form(const std::wstring& path, std::wstring* full)
{
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return -1;
    std::wstring absolute(size, L'\0');
    size = GetFullPathNameW(path.c_str(), size, absolute.data(), nullptr);
    if (size == 0 || size >= absolute.size())
        return -1;
    absolute.resize(size);
    while (absolute.size() > 3 && absolute.back() == L'\\')
        absolute.pop_back();
    if (absolute.rfind(L"\\\\?\\", 0) == 0 || absolute.rfind(L"\\\\.\\", 0) == 0)
        *full = absolute;
    else if (absolute.rfind(L"\\\\", 0) == 0)
        *full = L"\\\\?\\UNC\\" + absolute.substr(2);
    else
        *full = L"\\\\?\\" + absolute;
    return 0;
}

int identity_of_path(const std::wstring& path, DirIdentity* id)
{
    // Backup semantics open a directory; the open reparse point flag keeps a
    // junction from being followed.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL got = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!got)
        return -1;
    id->device = info.dwVolumeSerialNumber;
    id->inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return 0;
}

}  // namespace

const std::wstring* win32_dir_path(DirHandle dir)
{
    if (dir.token < 0 || dir.token >= slot_count)
        return nullptr;
    return slots[dir.token];
}

int win32_join(DirHandle dir, const char* name, std::wstring* path)
{
    const std::wstring* base = win32_dir_path(dir);
    std::wstring wide_name;
    if (base == nullptr || utf8_to_wide(name, &wide_name) != 0 || wide_name.empty())
        return -1;
    *path = *base;
    if (path->back() != L'\\')  // a drive's root ends in one
        path->push_back(L'\\');
    path->append(wide_name);
    return 0;
}

EntryKind win32_kind(DWORD attributes)
{
    // Hidden and system entries are as absent as on MS-DOS; a reparse point
    // (a symbolic link, a junction) is never followed.
    if (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_REPARSE_POINT |
                      FILE_ATTRIBUTE_DEVICE))
        return EntryKind::other;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::directory;
    return EntryKind::regular;
}

int dir_open(const char* path, DirHandle* dir)
{
    std::wstring wide;
    std::wstring full;
    if (path[0] == '\0' || utf8_to_wide(path, &wide) != 0 || long_form(wide, &full) != 0)
        return -1;
    // The top directory is the caller's to choose: it may be reached through
    // a link, and its own attributes do not matter.
    DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    return open_path(full, dir);
}

int dir_open_child(DirHandle parent, const char* name, DirHandle* dir)
{
    std::wstring path;
    if (win32_join(parent, name, &path) != 0)
        return -1;
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || win32_kind(attributes) != EntryKind::directory)
        return -1;
    return open_path(path, dir);
}

int dir_identity(DirHandle dir, DirIdentity* id)
{
    const std::wstring* path = win32_dir_path(dir);
    return path == nullptr ? -1 : identity_of_path(*path, id);
}

int dir_open_parent(DirHandle child, const DirIdentity& expected, DirHandle* dir)
{
    // Every child's path is its parent's, a backslash and its name.
    const std::wstring* path = win32_dir_path(child);
    if (path == nullptr)
        return -1;
    std::size_t cut = path->rfind(L'\\');
    if (cut == std::wstring::npos)
        return -1;
    std::wstring parent(*path, 0, cut);
    if (parent.back() == L':')  // the root of a drive keeps its separator
        parent.push_back(L'\\');
    DirIdentity found;
    if (identity_of_path(parent, &found) != 0 || found.device != expected.device || found.inode != expected.inode)
        return -1;
    return open_path(parent, dir);
}

int dir_duplicate(DirHandle dir, DirHandle* copy)
{
    const std::wstring* path = win32_dir_path(dir);
    return path == nullptr ? -1 : open_path(*path, copy);
}

void dir_close(DirHandle dir)
{
    if (dir.token < 0 || dir.token >= slot_count)
        return;
    delete slots[dir.token];
    slots[dir.token] = nullptr;
}

int descriptors_free()
{
    return INT_MAX;
}

int dir_open_budget()
{
    return INT_MAX;
}

int dir_list(DirHandle dir, DirEntryVisit visit, void* context)
{
    const std::wstring* path = win32_dir_path(dir);
    if (path == nullptr)
        return -1;
    // All entries, matched by the walk's own rules: Windows' own patterns
    // also match the short 8.3 aliases of long names.
    std::wstring search = *path;
    if (search.back() != L'\\')
        search.push_back(L'\\');
    search.push_back(L'*');
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW(search.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
    std::string name;
    int result = 0;
    do {
        // A name that UTF-8 cannot carry could not be opened again by it.
        if (is_dot_or_dotdot(found.cFileName) || wide_to_utf8(found.cFileName, &name) != 0)
            continue;
        visit(context, name.c_str(), win32_kind(found.dwFileAttributes));
    } while (FindNextFileW(h, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES)
        result = -1;
    FindClose(h);
    return result;
}
