#pragma once

#include <cstddef>

// Inside the tools every path is UTF-8; the wide-character Win32 API wants
// UTF-16. These convert at that boundary.

// None of these takes memory from the heap, so that a tool that holds a
// lock can always go on to release it.

// Room for the longest path that Win32 takes and its NUL.
inline constexpr std::size_t wide_path_room = 32768;

struct WidePath {
    wchar_t text[wide_path_room];
};

// 0 with the UTF-16 form of the UTF-8 text and a NUL in wide, which has room
// for `room` units; -1 when text is not valid UTF-8 or does not fit. A
// surrogate written as UTF-8 writes a code point (three bytes from ED A0 80
// to ED BF BF) stands for that unit alone, as wide_to_utf8_in gives it; a
// lead and a trail written so one after the other are refused.
int utf8_to_wide_in(const char* text, wchar_t* wide, std::size_t room);

// 0 with the UTF-8 form of the `length` units at wide and a NUL in text,
// which has room for `room` bytes; -1 when wide holds a NUL or the result
// does not fit. A surrogate without its partner (which Windows allows in a
// name) is written as UTF-8 writes a code point, so every name has a form
// that utf8_to_wide_in turns back into the same units.
int wide_to_utf8_in(const wchar_t* wide, std::size_t length, char* text, std::size_t room);

// 0 with *full set to the UTF-8 path in the form that Win32 takes at any
// length: absolute, with "\\?\" before it ("\\.\" becomes "\\?\"), no
// empty component, and no separator at its end but the one of its root
// ("C:\", "UNC\server\share\", "Volume{...}\"). A path given in the form
// "\\?\" is taken as it is, its slashes made backslashes and a run of
// separators made one: no "." or ".." is resolved in it and no trailing dot
// or blank trimmed. -1 when path is empty, not UTF-8 (as above) or too long
// for Win32.
int long_path(const char* path, WidePath* full);
