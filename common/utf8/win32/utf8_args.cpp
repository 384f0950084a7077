#include "utf8_args.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include "utf16.h"

namespace {

bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// Reads one argument from the command line at *at by the C runtime's rules:
// blanks and tabs part arguments; a stretch in double quotes stays one;
// 2n backslashes before a double quote give n and the quote opens or closes
// a stretch, 2n+1 give n and a plain double quote; other backslashes stand.
std::wstring next_argument(const wchar_t** at)
{
    const wchar_t* p = *at;
    std::wstring arg;
    bool quoted = false;
    while (*p != L'\0' && (quoted || !is_blank(*p))) {
        std::size_t backslashes = 0;
        while (*p == L'\\') {
            ++backslashes;
            ++p;
        }
        if (*p == L'"') {
            arg.append(backslashes / 2, L'\\');
            if (backslashes % 2 == 1)
                arg.push_back(L'"');
            else
                quoted = !quoted;
            ++p;
        } else {
            arg.append(backslashes, L'\\');
            if (*p != L'\0' && (quoted || !is_blank(*p)))
                arg.push_back(*p++);
        }
    }
    *at = p;
    return arg;
}

}  // namespace

int utf8_arguments(int* argc, char*** argv)
{
    // The narrow argv of the C runtime is in the ANSI code page, which loses
    // every character outside it; the wide command line keeps them all.
    const wchar_t* p = GetCommandLineW();
    // The program's name is never used; it ends at the first blank, or at the
    // closing quote when it is quoted.
    if (*p == L'"') {
        for (++p; *p != L'\0' && *p != L'"'; ++p) {
        }
        if (*p == L'"')
            ++p;
    }
    while (*p != L'\0' && !is_blank(*p))
        ++p;
    // Kept for the life of the process, like the argv it replaces: at most
    // one argument for every character of the command line, and the name.
    std::size_t most = std::wcslen(p) + 2;
    char** utf8 = static_cast<char**>(std::calloc(most, sizeof(char*)));
    if (utf8 == nullptr)
        return -1;
    int count = 0;
    utf8[count++] = (*argv)[0];
    std::string text;
    for (;;) {
        while (is_blank(*p))
            ++p;
        if (*p == L'\0')
            break;
        std::wstring wide = next_argument(&p);
        if (wide_to_utf8(wide.c_str(), &text) != 0 || (utf8[count] = strdup(text.c_str())) == nullptr) {
            for (int i = 1; i < count; ++i)
                std::free(utf8[i]);
            std::free(utf8);
            return -1;
        }
        ++count;
    }
    *argc = count;
    *argv = utf8;
    return 0;
}
