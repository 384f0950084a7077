/*
 * Asks POSIX directly whether standard error is a terminal, reads a millisecond clock that setting
 * the date cannot move, and writes text unbuffered.
 */
#include "terminal.h"

#include <cerrno>
#include <ctime>

#include <unistd.h>

bool error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

long long clock_monotonic_ms()
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void error_write(const char* text, std::size_t size)
{
    while (size > 0) {
        ssize_t put = write(STDERR_FILENO, text, size);
        if (put < 0 && errno == EINTR)
            continue;
        // Other errors end the write silently; a short write goes round with the rest.
        if (put <= 0)
            return;
        text += put;
        size -= static_cast<std::size_t>(put);
    }
}
