#pragma once

#include <string>

#include <windows.h>

#include "dir_search.h"

// What the Win32 file operations share with the directory search.

// The UTF-16 path of an open directory, or nullptr when dir is not open.
const std::wstring* win32_dir_path(DirHandle dir);

// 0 with *path set to "<dir>\<name>" in UTF-16, -1 when dir is not open or
// name is empty or not UTF-8.
int win32_join(DirHandle dir, const char* name, std::wstring* path);

// The kind of an entry by its attributes: hidden, system, device and reparse
// point entries are `other`.
EntryKind win32_kind(DWORD attributes);
