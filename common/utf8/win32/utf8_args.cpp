#include "utf8_args.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>
#include <shellapi.h>

#include "utf16.h"

int utf8_arguments(int* argc, char*** argv)
{
    // The narrow argv of the C runtime is in the ANSI code page, which loses
    // every character outside it; the wide command line keeps them all.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return -1;
    // Kept for the life of the process, like the argv it replaces.
    char** utf8 = static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(char*)));
    int result = utf8 == nullptr ? -1 : 0;
    std::string text;
    for (int i = 0; result == 0 && i < count; ++i) {
        if (wide_to_utf8(wide[i], &text) != 0 || (utf8[i] = strdup(text.c_str())) == nullptr)
            result = -1;
    }
    LocalFree(wide);
    if (result != 0) {
        if (utf8 != nullptr) {
            for (int i = 0; i < count; ++i)
                std::free(utf8[i]);
        }
        std::free(utf8);
        return -1;
    }
    *argc = count;
    *argv = utf8;
    return 0;
}
