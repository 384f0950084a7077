#pragma once

#include <string>

// Inside the tools every path is UTF-8; the wide-character Win32 API wants
// UTF-16. These convert at that boundary.

// 0 with *wide set to the UTF-16 form of the UTF-8 text, -1 when text is not
// valid UTF-8.
int utf8_to_wide(const char* text, std::wstring* wide);

// 0 with *text set to the UTF-8 form of the UTF-16 text, -1 when wide is not
// valid UTF-16 (a lone surrogate).
int wide_to_utf8(const wchar_t* wide, std::string* text);
