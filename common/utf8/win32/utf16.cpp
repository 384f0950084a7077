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

bool is_device_form(const wchar_t* path)
{
    return starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\");
}

// The units after which the path at `from` has passed `parts` components
// and the separator after each: the whole path when it has fewer.
std::size_t past_components(const wchar_t* path, std::size_t from, int parts)
{
    std::size_t at = from;
    for (int i = 0; i < parts && path[at] != L'\0'; ++i) {
        while (path[at] != L'\0' && path[at] != L'\\')
            ++at;
        if (path[at] == L'\\')
            ++at;
    }
    return at;
}

// The length of the root of a path in the form "\\?\..." or "\\.\...": the
// volume with its separator, "C:\", "Volume{...}\" or "UNC\server\share\".
// Taking its separator away would name the volume's device, not its root
// directory.
std::size_t device_root_length(const wchar_t* path)
{
    const std::size_t prefix = 4;
    bool unc = CompareStringOrdinal(path + prefix, 4, L"UNC\\", 4, TRUE) == CSTR_EQUAL;
    return past_components(path, prefix, unc ? 3 : 1);
}

// Drops the separators at the end of a path in device form, never one of
// its root; gives the length left.
std::size_t without_final_separators(wchar_t* path, std::size_t size)
{
    std::size_t root = device_root_length(path);
    while (size > root && path[size - 1] == L'\\')
        path[--size] = L'\0';
    return size;
}

}  // namespace

int long_path(const char* path, WidePath* full)
{
    WidePath given;
    if (path[0] == '\0' || utf8_to_wide_in(path, given.text, wide_path_room) != 0)
        return -1;
    // A path already in the form "\\?\" is the caller's exact name: Win32
    // would not change it either (no "." or "..", no trailing dots or
    // blanks trimmed). Only its slashes become separators, as the tools
    // join names with them.
    if (starts_with(given.text, L"\\\\?\\")) {
        std::size_t size = 0;
        for (; given.text[size] != L'\0'; ++size)
            full->text[size] = given.text[size] == L'/' ? L'\\' : given.text[size];
        full->text[size] = L'\0';
        without_final_separators(full->text, size);
        return 0;
    }
    // The absolute form goes in behind room for the longest prefix,
    // "\\?\UNC", and is then moved to its place. Win32 resolves "." and ".."
    // by the letters of the path in any case, so nothing changes its meaning.
    constexpr std::size_t behind = 8;
    wchar_t* absolute = full->text + behind;
    DWORD room = static_cast<DWORD>(wide_path_room - behind);
    DWORD size = GetFullPathNameW(given.text, room, absolute, nullptr);
    if (size == 0 || size >= room)
        return -1;
    if (is_device_form(absolute)) {
        std::wmemmove(full->text, absolute, size + 1);
    } else if (starts_with(absolute, L"\\\\")) {
        // \\server\share becomes \\?\UNC\server\share.
        std::wmemmove(full->text + 7, absolute + 1, size);
        std::wmemcpy(full->text, L"\\\\?\\UNC", 7);
    } else {
        std::wmemmove(full->text + 4, absolute, size + 1);
        std::wmemcpy(full->text, L"\\\\?\\", 4);
    }
    without_final_separators(full->text, std::wcslen(full->text));
    return 0;
}
