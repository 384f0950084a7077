#pragma once

#include <windows.h>
#include <winternl.h>

#include "dir_search.h"

// What the Win32 file operations share with the directory search. A
// DirHandle holds the value of an open Win32 directory handle; every entry
// of it is opened through that handle, never by a path string, so that what
// is reached is the entry of that very directory, whatever has been renamed
// or swapped above it meanwhile.

// The directory's handle, or nullptr when dir is not open.
HANDLE win32_handle(DirHandle dir);

// 0 with *file open on `name` in dir, relative to dir's handle, else -1. A
// link (a reparse point) at name is opened itself, never followed; a name
// that is not a single entry of dir ("", ".", "..", one with a separator or
// a stream's colon) is refused. access, options and share are
// NtCreateFile's; on failure GetLastError() tells why (a sharing violation,
// say).
inline constexpr ULONG win32_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
int win32_open_in(DirHandle dir, const char* name, ACCESS_MASK access, ULONG options, HANDLE* file,
                  ULONG share = win32_share_all);

// 0 with *reached a new handle on the very file or directory that h holds,
// opened so that the filter of a reparse point that holds data acts (and
// fetches the data from the cloud, say); -1 when that open fails or reached
// anything else. No name is looked up: see the guarantee at its definition.
// access, share and flags are CreateFileW's (FILE_FLAG_BACKUP_SEMANTICS for
// a directory).
int win32_reopen_through_filter(HANDLE h, DWORD access, DWORD share, DWORD flags, HANDLE* reached);

// The kind of an entry by its attributes and, for a reparse point, its tag.
// Hidden, system and device entries are `other`, and so is a reparse point
// that stands for another name (a junction, a symbolic link, a mount
// point): it is never followed. A reparse point whose tag is known to keep
// a file's data (held in the cloud, deduplicated, compressed) is what it is
// to its users; any other (a socket, a FIFO, an app's alias, a tag not
// known) is `other`.
EntryKind win32_kind(DWORD attributes, DWORD reparse_tag);

// What an open file or directory is, asked through its handle.
struct Win32Entry {
    EntryKind kind = EntryKind::other;  // other when it cannot be told
    DWORD attributes = 0;
    BY_HANDLE_FILE_INFORMATION info{};
};

// 0 with *entry filled from the handle h, -1 when the system would not tell.
int win32_entry_of(HANDLE h, Win32Entry* entry);

// For a file opened for writing, sharing reading alone, at *h: 0 with *h
// replaced by such a writer on the same file opened through its filter (as
// win32_reopen_through_filter), else -1 with *h closed and
// INVALID_HANDLE_VALUE.
int win32_reopen_for_writing(HANDLE* h);

// Sets information of the file at h as SetFileInformationByHandle does, but
// for a rename (FileRenameInfo), which goes to the system as it stands: a
// name relative to its RootDirectory, or with none the file's own
// directory. The form of the call that win32_delete_through makes, so that
// a test can answer in the system's place (as one that takes POSIX
// semantics, which wine does not).
using Win32SetInformation = BOOL (*)(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, void* info, DWORD size);
BOOL win32_set_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, void* info, DWORD size);

// Whether win32_delete_through deletes a read-only file (the holder's own
// lock) or leaves it, as deletion does on MS-DOS.
enum class Win32ReadOnly { kept, deleted };

// Deletes the file open at h (with DELETE access) so that its name is free
// at once, though another program (a virus scanner, an indexer) holds it
// open: with POSIX semantics where the system has them, else by renaming it
// through h to "deleting-<its file ID>.lck" in the same directory and
// deleting it there; it goes when the last handle on it closes (and, left
// there by a run cut short between the two, at the next sweep). directory is the handle of the directory that
// holds it, or nullptr for the file's own directory, and `name` its name
// there, in UTF-8 (given back to the file should the delete fail after
// the rename).
// 0 when it is deleted, -1 otherwise; h stays open either way.
int win32_delete_through(HANDLE h, HANDLE directory, const char* name, Win32ReadOnly read_only,
                         Win32SetInformation set = win32_set_information);

// dir_list in the plain form of a listing (no file IDs or short names),
// which dir_list falls back to where a file system does not give the other.
int win32_list_plain(DirHandle dir, DirEntryVisit visit, void* context);

// The name of the file that path names, in its directory (after its last
// separator, of either kind).
inline const char* win32_last_name(const char* path)
{
    const char* name = path;
    for (const char* at = path; *at != '\0'; ++at)
        if (*at == '/' || *at == '\\')
            name = at + 1;
    return name;
}
