#pragma once

#include <string>

#include <gtest/gtest.h>
#include <windows.h>

// Windows file attributes for tests, paths in UTF-8 as the tools carry them.

inline std::wstring wide(const std::string& utf8)
{
    int size = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, text.data(), size);
    text.pop_back();
    return text;
}

inline void set_attributes(const std::string& path, DWORD attributes)
{
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), attributes)) << path;
}
