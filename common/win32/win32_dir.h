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

// The same open, but one that lets a reparse point at name act: a link is
// followed. Only for checking against what win32_open_in found there.
int win32_open_in_following(DirHandle dir, const char* name, ACCESS_MASK access, ULONG options, HANDLE* file);

// The kind of an entry by its attributes and, for a reparse point, its tag.
// Hidden, system and device entries are `other`, and so is a reparse point
// that stands for another name (a junction, a symbolic link, a mount
// point): it is never followed. Any other reparse point is what it is to
// its users (a file held in the cloud or deduplicated is a file).
EntryKind win32_kind(DWORD attributes, DWORD reparse_tag);

// What an open file or directory is, asked through its handle.
struct Win32Entry {
    EntryKind kind = EntryKind::other;  // other when it cannot be told
    DWORD attributes = 0;
    BY_HANDLE_FILE_INFORMATION info{};
};

// 0 with *entry filled from the handle h, -1 when the system would not tell.
int win32_entry_of(HANDLE h, Win32Entry* entry);
