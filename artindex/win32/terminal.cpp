/*
 * Serves the progress line straight from Win32, keeping no state between calls.
 */
#include "terminal.h"

#include <windows.h>

bool error_is_terminal()
{
    // GetConsoleMode fails on a file or pipe, so redirected output gives false.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

long long clock_monotonic_ms() { return static_cast<long long>(GetTickCount64()); }

void error_write(const char* text, std::size_t size)
{
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    while (size > 0) {
        DWORD put = 0;
        // 100000 bytes go as 65536, then 34464, if each write is taken whole.
        DWORD asked = size > 65536 ? 65536 : static_cast<DWORD>(size);
        if (!WriteFile(error, text, asked, &put, nullptr) || put == 0)
            return;
        text += put;
        size -= put;
    }
}
