#include "utf8_args.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

#include <windows.h>

#include "argument_memory.h"

namespace {

bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// Reads one argument from the command line at *at into arg, by the C
// runtime's rules (those of its releases since 2008): blanks and tabs part
// arguments; a stretch in double quotes stays one; 2n backslashes before a
// double quote give n and the quote opens or closes a stretch, 2n+1 give n
// and a plain double quote; within a stretch two double quotes give one
// and the stretch goes on ("a""b" is a"b); other backslashes stand. Gives
// its length: never more than the units read.
std::size_t next_argument(const wchar_t** at, wchar_t* arg)
{
    const wchar_t* p = *at;
    std::size_t length = 0;
    bool quoted = false;
    while (*p != L'\0' && (quoted || !is_blank(*p))) {
        std::size_t backslashes = 0;
        while (*p == L'\\') {
            ++backslashes;
            ++p;
        }
        if (*p == L'"') {
            for (std::size_t i = 0; i < backslashes / 2; ++i)
                arg[length++] = L'\\';
            if (backslashes % 2 == 1) {
                arg[length++] = L'"';
            } else if (quoted && p[1] == L'"') {
                arg[length++] = L'"';
                ++p;
            } else {
                quoted = !quoted;
            }
            ++p;
        } else {
            for (std::size_t i = 0; i < backslashes; ++i)
                arg[length++] = L'\\';
            if (*p != L'\0' && (quoted || !is_blank(*p)))
                arg[length++] = *p++;
        }
    }
    *at = p;
    return length;
}

// The UTF-8 form of `length` units of wide in a new block of the heap, or
// nullptr when wide is not UTF-16 or memory ran out.
char* utf8_copy(const wchar_t* wide, std::size_t length)
{
    int size = 0;
    if (length > 0) {
        size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(length), nullptr, 0, nullptr,
                                   nullptr);
        if (size <= 0)
            return nullptr;
    }
    char* text = static_cast<char*>(argument_allocate(static_cast<std::size_t>(size) + 1));
    if (text == nullptr)
        return nullptr;
    if (size > 0 && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(length), text, size,
                                        nullptr, nullptr) != size) {
        argument_release(text);
        return nullptr;
    }
    text[size] = '\0';
    return text;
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
    // Memory comes from the C heap, not operator new, so that running out
    // of it is a result.
    std::size_t rest = std::wcslen(p);
    bool fits = rest < SIZE_MAX / sizeof(char*) - 2;
    char** utf8 = fits ? static_cast<char**>(argument_allocate((rest + 2) * sizeof(char*))) : nullptr;
    wchar_t* wide = fits ? static_cast<wchar_t*>(argument_allocate((rest + 1) * sizeof(wchar_t))) : nullptr;
    if (utf8 != nullptr)
        std::memset(utf8, 0, (rest + 2) * sizeof(char*));
    int count = 0;
    bool failed = utf8 == nullptr || wide == nullptr;
    if (!failed)
        utf8[count++] = (*argv)[0];
    while (!failed) {
        while (is_blank(*p))
            ++p;
        if (*p == L'\0')
            break;
        std::size_t length = next_argument(&p, wide);
        utf8[count] = utf8_copy(wide, length);
        if (utf8[count] == nullptr)
            failed = true;
        else
            ++count;
    }
    argument_release(wide);
    if (failed) {
        for (int i = 1; i < count; ++i)
            argument_release(utf8[i]);
        argument_release(utf8);
        return -1;
    }
    *argc = count;
    *argv = utf8;
    return 0;
}
