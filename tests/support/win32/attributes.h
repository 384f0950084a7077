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

// The path in the long form ("\\?\", backslashes), the one form that may be
// longer than MAX_PATH: for making trees that deep.
inline std::wstring long_form(const std::string& path)
{
    std::wstring full = L"\\\\?\\" + wide(path);
    for (wchar_t& c : full)
        if (c == L'/')
            c = L'\\';
    return full;
}

// Makes path and every directory above it that is missing.
inline void make_long_dirs(const std::string& path)
{
    std::wstring full = long_form(path);
    for (std::size_t at = full.find(L'\\', 7); at != std::wstring::npos; at = full.find(L'\\', at + 1))
        CreateDirectoryW(full.substr(0, at).c_str(), nullptr);
    ASSERT_TRUE(CreateDirectoryW(full.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) << path;
}

inline void make_long_file(const std::string& path, const std::string& bytes)
{
    HANDLE h = CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    ASSERT_EQ(written, bytes.size());
}

// The file's bytes, or "<missing>" when it cannot be opened.
inline std::string read_long_file(const std::string& path)
{
    HANDLE h = CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(h);
    return bytes;
}

// A path below dir longer than MAX_PATH, in levels of 40 letters.
inline std::string past_max_path(const std::string& dir)
{
    std::string deep = dir;
    while (deep.size() < MAX_PATH + 40)
        deep += "/" + std::string(40, 'd');
    return deep;
}
