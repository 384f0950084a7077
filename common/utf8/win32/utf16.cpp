#include "utf16.h"

#include <windows.h>

int utf8_to_wide(const char* text, std::wstring* wide)
{
    wide->clear();
    if (text[0] == '\0')
        return 0;
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (size <= 0)
        return -1;
    wide->resize(static_cast<std::size_t>(size));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide->data(), size) != size)
        return -1;
    wide->pop_back();  // the NUL that the count included
    return 0;
}

int wide_to_utf8(const wchar_t* wide, std::string* text)
{
    text->clear();
    if (wide[0] == L'\0')
        return 0;
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return -1;
    text->resize(static_cast<std::size_t>(size));
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, text->data(), size, nullptr, nullptr) != size)
        return -1;
    text->pop_back();
    return 0;
}
