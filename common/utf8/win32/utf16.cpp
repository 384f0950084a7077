#include "utf16.h"

#include <climits>
#include <cwchar>

#include <windows.h>

// Names on Windows are sequences of UTF-16 units that need not pair their
// surrogates (NTFS takes "a<U+D800>z.txt"). So that every name can be
// listed, opened and removed, the conversions carry an unpaired surrogate
// as the three bytes UTF-8 would give its number (the form known as
// WTF-8): every name has exactly one form, and it converts back to the
// very units it came from. A surrogate pair is always the four bytes of
// its character; the two surrogates written apart are refused, or a name
// would have two forms.

namespace {

bool is_lead(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

bool is_trail(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the sequence at text, its length in *size; -1 when
// no well-formed sequence starts there (overlong, past U+10FFFF, cut short,
// a stray continuation byte).
long decode(const unsigned char* text, int* size)
{
    unsigned char first = text[0];
    if (first < 0x80) {
        *size = 1;
        return first;
    }
    // The lowest and highest second byte that each first byte allows.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    int length;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0)
            low = 0xA0;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0)
            low = 0x90;
        if (first == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }
    if (text[1] < low || text[1] > high)
        return -1;
    long point = first & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if (!is_continuation(text[i]))
            return -1;
        point = (point << 6) | (text[i] & 0x3F);
    }
    *size = length;
    return point;
}

}  // namespace

int utf8_to_wide_in(const char* text, wchar_t* wide, std::size_t room)
{
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    std::size_t units = 0;
    bool after_lead = false;
    while (*at != 0) {
        int size = 0;
        long point = decode(at, &size);
        if (point < 0 || (after_lead && is_trail(static_cast<unsigned>(point))))
            return -1;
        bool pair = point > 0xFFFF;
        if (units + (pair ? 2 : 1) >= room)
            return -1;
        if (pair) {
            point -= 0x10000;
            wide[units++] = static_cast<wchar_t>(0xD800 + (point >> 10));
            wide[units++] = static_cast<wchar_t>(0xDC00 + (point & 0x3FF));
        } else {
            wide[units++] = static_cast<wchar_t>(point);
        }
        after_lead = is_lead(static_cast<unsigned>(point));
        at += size;
    }
    if (room == 0)
        return -1;
    wide[units] = L'\0';
    return 0;
}

int wide_to_utf8_in(const wchar_t* wide, std::size_t length, char* text, std::size_t room)
{
    std::size_t size = 0;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned long point = static_cast<unsigned short>(wide[i]);
        if (point == 0)
            return -1;
        if (is_lead(point) && i + 1 < length && is_trail(static_cast<unsigned short>(wide[i + 1]))) {
            point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<unsigned short>(wide[i + 1]) - 0xDC00);
            ++i;
        }
        int bytes = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
        if (size + static_cast<std::size_t>(bytes) >= room)
            return -1;
        if (bytes == 1) {
            text[size++] = static_cast<char>(point);
            continue;
        }
        static constexpr unsigned char marks[] = {0, 0, 0xC0, 0xE0, 0xF0};
        text[size++] = static_cast<char>(marks[bytes] | (point >> (6 * (bytes - 1))));
        for (int shift = 6 * (bytes - 2); shift >= 0; shift -= 6)
            text[size++] = static_cast<char>(0x80 | ((point >> shift) & 0x3F));
    }
    if (room == 0)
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

// Makes the path in device form one without empty components: a run of
// separators after the prefix becomes one (a name joined to "\\?\C:\news\"
// or to a root such as "\\?\C:\" would otherwise hold one, which Win32
// refuses in that form), and none stays at the end but the root's.
void without_empty_components(wchar_t* path)
{
    const std::size_t prefix = 4;
    std::size_t kept = prefix;
    for (std::size_t at = prefix; path[at] != L'\0'; ++at)
        if (path[at] != L'\\' || path[kept - 1] != L'\\' || kept == prefix)
            path[kept++] = path[at];
    path[kept] = L'\0';
    std::size_t root = device_root_length(path);
    while (kept > root && path[kept - 1] == L'\\')
        path[--kept] = L'\0';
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
        without_empty_components(full->text);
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
        // "\\.\" and "\\?\" lead to the same place; only the second lifts
        // the limit of MAX_PATH. The path is resolved already, so the
        // second form takes it as it stands.
        std::wmemmove(full->text, absolute, size + 1);
        full->text[2] = L'?';
    } else if (starts_with(absolute, L"\\\\")) {
        // \\server\share becomes \\?\UNC\server\share.
        std::wmemmove(full->text + 7, absolute + 1, size);
        std::wmemcpy(full->text, L"\\\\?\\UNC", 7);
    } else {
        std::wmemmove(full->text + 4, absolute, size + 1);
        std::wmemcpy(full->text, L"\\\\?\\", 4);
    }
    without_empty_components(full->text);
    return 0;
}
