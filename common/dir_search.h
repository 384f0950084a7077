#pragma once

#include <cstdint>

// Directory search: the few operations the spool walk needs from the
// platform. Nothing here follows a symbolic link below the directory that
// the caller names.

enum class EntryKind { regular, directory, other };

// An open directory, or none: a DirHandle{} names no directory, and the
// operations below refuse it (dir_close ignores it). Only the platform
// layer reads what is inside.
struct DirHandle {
    int token = -1;  // the layer's own: a descriptor on POSIX, a handle's value on Win32
    bool short_read_is_end = false;  // POSIX: its file system reads a file short only at the end or a page's
};

// Tells whether a re-opened directory is still the one that was left.
struct DirIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// 0 with *dir open if path names a directory that can be searched and whose
// first entries can be read, else -1. An empty path names no directory. On
// POSIX one removed before those entries are read fails here rather than
// reading as empty. On Linux the entries are kept for the directory's
// dir_list (no other directory is to be opened with dir_open meanwhile);
// elsewhere dir_list reads them again.
int dir_open(const char* path, DirHandle* dir);

// 0 with *dir open if `name` in parent is a real directory (not a link to
// one) that can be searched, else -1.
int dir_open_child(DirHandle parent, const char* name, DirHandle* dir);

// 0 with *id set to the identity of the open directory, else -1.
int dir_identity(DirHandle dir, DirIdentity* id);

// 0 with *dir open on the parent of child if that parent is still the
// directory `expected`, else -1.
int dir_open_parent(DirHandle child, const DirIdentity& expected, DirHandle* dir);

// 0 with *copy open on the same directory as dir, independently of it: it
// stays open when dir is closed. Else -1. Never takes a standard stream's
// descriptor.
int dir_duplicate(DirHandle dir, DirHandle* copy);

void dir_close(DirHandle dir);

// How many more descriptors the process may open now: its limit less those
// already open, inherited ones included. At least 0.
int descriptors_free();

// Descriptors a tool keeps beside its walk: the top directory, an output
// file, one file read at a time, and a lock (or whatever else it keeps).
inline constexpr int dir_tool_reserve = 4;

// Descriptors a walk takes beside those of the levels it keeps open: the
// child being entered, a search from the top, a listing's own copy.
inline constexpr int dir_walk_spare = 3;

// How many directories a walk may keep open while below them, going by the
// descriptors free now (see descriptors_free) and leaving as many again, and
// room for dir_tool_reserve and dir_walk_spare. Called before the tool
// opens what it keeps.
int dir_open_budget();

// The same for `free_now` descriptors free, counted by the caller with
// descriptors_free: for a caller that shares out the rest (counting them
// may take a call per descriptor of the limit).
int dir_open_budget(int free_now);

using DirEntryVisit = void (*)(void* context, const char* name, EntryKind kind);

// Calls visit for each entry of dir except "." and "..", in the order the
// directory gives them. An entry's kind is what it is itself: a link is
// `other`, whatever it points to. The visit may remove the entry it is
// handed, but must not open (with dir_open) or list another directory. 0
// when the whole listing was read (also when the directory was removed
// meanwhile), -1 when reading it failed part way.
int dir_list(DirHandle dir, DirEntryVisit visit, void* context);
