#include "dir_search.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include <windows.h>

#include "utf16.h"
#include "win32/reparse_tag.h"
#include "win32_dir.h"

// A DirHandle's token is the value of a Win32 directory handle, which fits
// an int: the system keeps handle values within 32 bits so that 32-bit and
// 64-bit processes can share them. Nothing here takes memory from the heap.
//
// The guarantee: a directory below the top is opened by NtCreateFile with
// its parent's handle as the root and its own name alone, so the name is
// looked up in the directory that handle holds, not along a path that could
// have been changed. The open does not follow a reparse point at the name,
// and the opened handle is then asked what it is: only a real directory,
// neither hidden nor system nor a link of any kind, is kept. A junction put
// in a directory's place after it was listed is therefore never entered.

#ifndef FILE_OPEN_FOR_BACKUP_INTENT
#define FILE_OPEN_FOR_BACKUP_INTENT 0x00004000
#endif

namespace {

constexpr ACCESS_MASK list_access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// The longest name of an entry, in UTF-16 units, with room to spare; and
// the most bytes its UTF-8 form can take.
constexpr std::size_t name_room = 512;
constexpr std::size_t utf8_name_room = 3 * name_room + 1;

int keep_handle(HANDLE h, DirHandle* dir)
{
    auto value = reinterpret_cast<std::intptr_t>(h);
    if (value <= 0 || value > INT_MAX) {
        CloseHandle(h);
        return -1;
    }
    dir->token = static_cast<int>(value);
    return 0;
}

bool is_directory(HANDLE h)
{
    Win32Entry entry;
    return win32_entry_of(h, &entry) == 0 && entry.kind == EntryKind::directory;
}

bool is_dot_or_dotdot(const wchar_t* name, std::size_t length)
{
    return name[0] == L'.' && (length == 1 || (length == 2 && name[1] == L'.'));
}

// A listing comes with file IDs and short names, or, where a file system
// does not give those (some network and virtual machine shares), plain:
// both carry the name, the attributes and the reparse tag.
enum class ListingForm { with_ids, plain };

bool form_unsupported(DWORD error)
{
    return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_LEVEL || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION;
}

// Reads a batch of the listing of h in *form: from its start when restart
// is set. The form with IDs is asked first; where it is not known the
// plain one is taken, and *form says so from then on.
bool read_batch(HANDLE h, ListingForm* form, bool restart, unsigned char* batch, DWORD size)
{
    if (*form == ListingForm::with_ids) {
        auto ask = restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
        if (GetFileInformationByHandleEx(h, ask, batch, size))
            return true;
        if (!restart || !form_unsupported(GetLastError()))
            return false;
        *form = ListingForm::plain;
    }
    return GetFileInformationByHandleEx(h, restart ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo, batch,
                                        size) != 0;
}

// One entry of a batch, in either form.
struct ListedEntry {
    const wchar_t* name;
    std::size_t length;
    DWORD attributes;
    DWORD tag;
    DWORD next;
};

ListedEntry listed_entry(const unsigned char* at, ListingForm form)
{
    // For a reparse point the size of extended attributes holds the tag.
    if (form == ListingForm::with_ids) {
        const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        return {e->FileName, e->FileNameLength / sizeof(wchar_t), e->FileAttributes,
                (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->EaSize : 0, e->NextEntryOffset};
    }
    const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
    return {e->FileName, e->FileNameLength / sizeof(wchar_t), e->FileAttributes,
            (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->EaSize : 0, e->NextEntryOffset};
}

bool listing_ended(DWORD error)
{
    return error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND;
}

// True when the first entries of the directory behind h can be read. They
// are not kept: dir_list starts the listing again from its beginning.
bool lists(HANDLE h)
{
    alignas(LONGLONG) unsigned char batch[4096];
    ListingForm form = ListingForm::with_ids;
    return read_batch(h, &form, true, batch, sizeof batch) || listing_ended(GetLastError());
}

// True when the directory behind h has been removed, or is being removed.
bool is_going(HANDLE h)
{
    FILE_STANDARD_INFO standard;
    return !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) || standard.DeletePending;
}

// A file's name on its volume, from its root, such as \news\spool.
struct VolumeName {
    alignas(FILE_NAME_INFO) unsigned char room[sizeof(FILE_NAME_INFO) + wide_path_room * sizeof(wchar_t)];
    const wchar_t* text;
    std::size_t length;
};

int volume_name(HANDLE h, VolumeName* name)
{
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(name->room);
    if (!GetFileInformationByHandleEx(h, FileNameInfo, info, sizeof name->room))
        return -1;
    name->text = info->FileName;
    name->length = info->FileNameLength / sizeof(wchar_t);
    // The root is a lone backslash: as a parent it adds nothing before the separator.
    if (name->length == 1 && name->text[0] == L'\\')
        name->length = 0;
    return 0;
}

// True when child names an entry of the directory that parent names.
bool is_within(const VolumeName& child, const VolumeName& parent)
{
    std::size_t cut = parent.length;
    if (child.length <= cut + 1 || child.text[cut] != L'\\' ||
        std::wmemchr(child.text + cut + 1, L'\\', child.length - cut - 1) != nullptr)
        return false;
    return cut == 0 || CompareStringOrdinal(child.text, static_cast<int>(cut), parent.text, static_cast<int>(cut),
                                            TRUE) == CSTR_EQUAL;
}

}  // namespace

HANDLE win32_handle(DirHandle dir)
{
    if (dir.token <= 0)
        return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(dir.token));
}

namespace {

int open_in(DirHandle dir, const char* name, ACCESS_MASK access, ULONG options, ULONG share, HANDLE* file)
{
    HANDLE parent = win32_handle(dir);
    wchar_t wide[name_room];
    if (parent == nullptr || name[0] == '\0' || utf8_to_wide_in(name, wide, name_room) != 0) {
        SetLastError(ERROR_INVALID_NAME);
        return -1;
    }
    std::size_t length = std::wcslen(wide);
    if (is_dot_or_dotdot(wide, length) || std::wcspbrk(wide, L"\\/:") != nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return -1;
    }
    UNICODE_STRING object_name;
    object_name.Buffer = wide;
    object_name.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    object_name.MaximumLength = static_cast<USHORT>(object_name.Length + sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK status;
    HANDLE h = nullptr;
    NTSTATUS result = NtCreateFile(&h, access, &attributes, &status, nullptr, 0, share, FILE_OPEN,
                                   options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (result < 0) {
        SetLastError(RtlNtStatusToDosError(result));
        return -1;
    }
    *file = h;
    return 0;
}

}  // namespace

int win32_open_in(DirHandle dir, const char* name, ACCESS_MASK access, ULONG options, HANDLE* file, ULONG share)
{
    return open_in(dir, name, access, options | FILE_OPEN_REPARSE_POINT, share, file);
}

namespace {

// FileIdInfo and its answer, which an SDK names only when built for
// Windows 8 and later.
constexpr auto file_id_info = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct FileId128 {
    ULONGLONG volume;
    unsigned char id[16];
};

// True when a and b are open on the same file. ReFS gives 128-bit file IDs,
// of which the 64 bits of GetFileInformationByHandle need not be unique:
// the whole ID is compared where the file system gives it (FileIdInfo),
// the 64 bits only where it does not (before Windows 8, some network file
// systems).
bool same_file(HANDLE a, HANDLE b)
{
    FileId128 first;
    FileId128 second;
    if (GetFileInformationByHandleEx(a, file_id_info, &first, sizeof first) &&
        GetFileInformationByHandleEx(b, file_id_info, &second, sizeof second))
        return first.volume == second.volume && std::memcmp(first.id, second.id, sizeof first.id) == 0;
    BY_HANDLE_FILE_INFORMATION one;
    BY_HANDLE_FILE_INFORMATION other;
    return GetFileInformationByHandle(a, &one) && GetFileInformationByHandle(b, &other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber && one.nFileIndexHigh == other.nFileIndexHigh &&
           one.nFileIndexLow == other.nFileIndexLow;
}

// True when the entry at h is still a reparse point whose tag keeps data.
bool still_holds_data(HANDLE h)
{
    FILE_ATTRIBUTE_TAG_INFO tag;
    return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
           (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || reparse_tag_holds_data(tag.ReparseTag));
}

}  // namespace

int win32_reopen_through_filter(HANDLE h, DWORD access, DWORD share, DWORD flags, HANDLE* reached)
{
    // ReOpenFile opens relative to h with an empty name: no name is looked
    // up again, so nothing renamed into the entry's place since h was
    // opened is reached. The reopen must let the reparse point act (that
    // is its purpose: the filter fills the file), so it cannot keep
    // FILE_FLAG_OPEN_REPARSE_POINT: were the file's own reparse point
    // changed into a link after h was opened, the reopen would follow that
    // link, to another name or another machine. The tag is asked again
    // through h just before, which leaves that change a moment's window
    // (and it needs one who may rewrite the spool's reparse points); what
    // such an open reached is then told by the file ID below and closed
    // unread.
    if (!still_holds_data(h))
        return -1;
    HANDLE through = ReOpenFile(h, access, share, flags & ~static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT));
    if (through == INVALID_HANDLE_VALUE)
        return -1;
    if (GetFileType(through) != FILE_TYPE_DISK || !same_file(h, through)) {
        CloseHandle(through);
        return -1;
    }
    *reached = through;
    return 0;
}

EntryKind win32_kind(DWORD attributes, DWORD reparse_tag)
{
    // A volume mounted in a folder of the spool is such a name surrogate
    // too (IO_REPARSE_TAG_MOUNT_POINT, as a junction): it is not walked,
    // where the POSIX walk crosses a mount point. Only its reparse data
    // tells it from a junction that leads anywhere, and entering it means
    // resolving that name; an administrator who mounts a volume inside
    // the spool names it as a spool of its own.
    // Hidden and system entries are as absent as on MS-DOS.
    if (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE))
        return EntryKind::other;
    // A link is never followed, and an entry whose tag is not known to hold
    // a file's data (a socket or FIFO among them) is never read or removed.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && !reparse_tag_holds_data(reparse_tag))
        return EntryKind::other;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::directory;
    return EntryKind::regular;
}

int win32_entry_of(HANDLE h, Win32Entry* entry)
{
    *entry = Win32Entry{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &entry->info))
        return -1;
    entry->attributes = entry->info.dwFileAttributes;
    DWORD tag = 0;
    if (entry->attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag_info;
        if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag_info, sizeof tag_info))
            return -1;
        tag = tag_info.ReparseTag;
    }
    entry->kind = win32_kind(entry->attributes, tag);
    return 0;
}

int dir_open(const char* path, DirHandle* dir)
{
    // The top directory is the caller's to choose: it may be reached through
    // a link, and its own attributes do not matter.
    WidePath full;
    if (long_path(path, &full) != 0)
        return -1;
    HANDLE h = CreateFileW(full.text, list_access, win32_share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !lists(h)) {
        CloseHandle(h);
        return -1;
    }
    return keep_handle(h, dir);
}

int dir_open_child(DirHandle parent, const char* name, DirHandle* dir)
{
    HANDLE h;
    if (win32_open_in(parent, name, list_access, FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, &h) != 0)
        return -1;
    Win32Entry entry;
    if (win32_entry_of(h, &entry) != 0 || entry.kind != EntryKind::directory) {
        CloseHandle(h);
        return -1;
    }
    // A folder whose entries a filter keeps (a cloud placeholder) is listed
    // through an open that lets the filter fill it.
    if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        HANDLE through;
        int reopened =
            win32_reopen_through_filter(h, list_access, win32_share_all, FILE_FLAG_BACKUP_SEMANTICS, &through);
        CloseHandle(h);
        if (reopened != 0)
            return -1;
        if (!is_directory(through)) {
            CloseHandle(through);
            return -1;
        }
        h = through;
    }
    return keep_handle(h, dir);
}

int dir_identity(DirHandle dir, DirIdentity* id)
{
    // The 64-bit index, which ReFS does not keep unique: it only serves
    // dir_open_parent, which the walk never calls on Win32 (see
    // dir_open_budget), and that also checks the directory's name.
    HANDLE h = win32_handle(dir);
    BY_HANDLE_FILE_INFORMATION info;
    if (h == nullptr || !GetFileInformationByHandle(h, &info))
        return -1;
    id->device = info.dwVolumeSerialNumber;
    id->inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return 0;
}

int dir_open_parent(DirHandle child, const DirIdentity& expected, DirHandle* dir)
{
    // The walk climbs back only when it had to close a parent to stay within
    // dir_open_budget, which on Win32 it never reaches: this runs in the
    // tests alone.
    // No open climbs from a handle to its parent, and a path would not be
    // sure to lead there: the expected directory is opened by its file ID on
    // the child's volume, and kept only if the child's name on the volume is
    // still the parent's name and one more.
    HANDLE h = win32_handle(child);
    BY_HANDLE_FILE_INFORMATION info;
    if (h == nullptr || !GetFileInformationByHandle(h, &info) || info.dwVolumeSerialNumber != expected.device)
        return -1;
    FILE_ID_DESCRIPTOR id{};
    id.dwSize = sizeof id;
    id.Type = FileIdType;
    id.FileId.QuadPart = static_cast<LONGLONG>(expected.inode);
    HANDLE parent = OpenFileById(h, &id, list_access, win32_share_all, nullptr,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (parent == INVALID_HANDLE_VALUE)
        return -1;
    VolumeName child_name;
    VolumeName parent_name;
    if (!is_directory(parent) || volume_name(h, &child_name) != 0 || volume_name(parent, &parent_name) != 0 ||
        !is_within(child_name, parent_name)) {
        CloseHandle(parent);
        return -1;
    }
    return keep_handle(parent, dir);
}

int dir_duplicate(DirHandle dir, DirHandle* copy)
{
    // A duplicated handle would share the listing's position with dir; an
    // open of its own, through dir's handle and not by a name, reaches the
    // same directory and lists from its own start.
    HANDLE h = win32_handle(dir);
    if (h == nullptr)
        return -1;
    HANDLE own = ReOpenFile(h, list_access, win32_share_all, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (own == INVALID_HANDLE_VALUE)
        return -1;
    // The same directory, whatever its attributes: the top may be hidden.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(own, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(own);
        return -1;
    }
    return keep_handle(own, copy);
}

void dir_close(DirHandle dir)
{
    HANDLE h = win32_handle(dir);
    if (h != nullptr)
        CloseHandle(h);
}

// Handles are not counted against a small limit as descriptors are (a
// process may open some sixteen million): what is told as free is a
// number no run comes near, so that the reading threads' share is never
// short, and the walk's share is more levels than any path can have (one
// of 32,767 units has at most 16,384), so it keeps every directory on its
// path open and never needs dir_open_parent.
constexpr int handles_free = 1 << 20;
constexpr int deepest_levels = 16384;

int descriptors_free()
{
    return handles_free;
}

int dir_open_budget()
{
    return dir_open_budget(descriptors_free());
}

int dir_open_budget(int free_now)
{
    long budget = (static_cast<long>(free_now) - dir_tool_reserve - dir_walk_spare) / 2;
    return static_cast<int>(budget < 0 ? 0 : budget > deepest_levels ? deepest_levels : budget);
}

namespace {

// Hands each entry of one batch to visit; false when a name could not be
// given in UTF-8. Every name Windows gives has a form (see wide_to_utf8_in),
// so that needs a name past the longest any file system keeps.
bool visit_batch(const unsigned char* batch, ListingForm form, DirEntryVisit visit, void* context)
{
    char name[utf8_name_room];
    bool all_named = true;
    for (const unsigned char* at = batch;;) {
        ListedEntry entry = listed_entry(at, form);
        if (entry.length > 0 && !is_dot_or_dotdot(entry.name, entry.length)) {
            if (wide_to_utf8_in(entry.name, entry.length, name, sizeof name) == 0)
                visit(context, name, win32_kind(entry.attributes, entry.tag));
            else
                all_named = false;
        }
        if (entry.next == 0)
            return all_named;
        at += entry.next;
    }
}

int list_in(DirHandle dir, ListingForm form, DirEntryVisit visit, void* context)
{
    HANDLE h = win32_handle(dir);
    if (h == nullptr)
        return -1;
    // Listed through the handle: all entries, matched by the walk's own
    // rules (Windows' own patterns also match the short 8.3 aliases).
    alignas(LONGLONG) unsigned char batch[32 * 1024];
    bool all_named = true;
    for (bool restart = true; read_batch(h, &form, restart, batch, sizeof batch); restart = false)
        all_named = visit_batch(batch, form, visit, context) && all_named;
    bool read_whole = listing_ended(GetLastError()) || is_going(h);
    // An entry whose name has no UTF-8 form is one that was not handed
    // over: the listing is told as not read whole, so the walk reports it.
    return read_whole && all_named ? 0 : -1;
}

}  // namespace

int dir_list(DirHandle dir, DirEntryVisit visit, void* context)
{
    return list_in(dir, ListingForm::with_ids, visit, context);
}

int win32_list_plain(DirHandle dir, DirEntryVisit visit, void* context)
{
    return list_in(dir, ListingForm::plain, visit, context);
}
