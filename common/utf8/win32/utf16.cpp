#include "utf16.h"

#include <climits>
#include <cwchar>

#include <windows.h>

int utf8_to_wide_in(const char* text, wchar_t* wide, std::size_t room)
{
    if (room == 0)
        return -1;
    if (text[0] == '\0') {
        wide[0] = L'\0';
        return 0;
    }
    int limit = room > INT_MAX ? INT_MAX : static_cast<int>(room);
    // The count includes the NUL; 0 when the text is not UTF-8 or too long.
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, limit) > 0 ? 0 : -1;
}

int wide_to_utf8_in(const wchar_t* wide, std::size_t length, char* text, std::size_t room)
{
    if (room == 0 || length > INT_MAX)
        return -1;
    if (length == 0) {
        text[0] = '\0';
        return 0;
    }
    int limit = room - 1 > INT_MAX ? INT_MAX : static_cast<int>(room - 1);
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(length), text, limit, nullptr,
                                   nullptr);
    if (size <= 0)
        return -1;
    text[size] = '\0';
    return 0;
}

namespace {

bool starts_with(const wchar_t* text, const wchar_t* prefix)
{
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

}  // namespace

int long_path(const char* path, WidePath* full)
{
    WidePath given;
    if (path[0] == '\0' || utf8_to_wide_in(path, given.text, wide_path_room) != 0)
        return -1;
    // The absolute form goes in behind room for the longest prefix,
    // "\\?\UNC", and is then moved to its place. Win32 resolves "." and ".."
    // by the letters of the path in any case, so nothing changes its meaning.
    constexpr std::size_t behind = 8;
    wchar_t* absolute = full->text + behind;
    DWORD room = static_cast<DWORD>(wide_path_room - behind);
    DWORD size = GetFullPathNameW(given.text, room, absolute, nullptr);
    if (size == 0 || size >= room)
        return -1;
    while (size > 3 && absolute[size - 1] == L'\\')
        absolute[--size] = L'\0';
    if (starts_with(absolute, L"\\\\?\\") || starts_with(absolute, L"\\\\.\\")) {
        std::wmemmove(full->text, absolute, size + 1);
    } else if (starts_with(absolute, L"\\\\")) {
        // \\server\share becomes \\?\UNC\server\share.
        std::wmemmove(full->text + 7, absolute + 1, size);
        std::wmemcpy(full->text, L"\\\\?\\UNC", 7);
    } else {
        std::wmemmove(full->text + 4, absolute, size + 1);
        std::wmemcpy(full->text, L"\\\\?\\", 4);
    }
    return 0;
}
