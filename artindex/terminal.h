#pragma once

#include <cstddef>

// What the progress line needs of the platform: whether standard error is
// a terminal, a clock that only goes forward, and a write to standard error
// that goes past the C library's buffers.

// Whether standard error is a terminal (a console on Win32).
bool error_is_terminal();

// Milliseconds since some fixed moment, never going back (not the time of
// day: a clock set meanwhile changes nothing).
long long clock_monotonic_ms();

// Writes size bytes of text to standard error as they are; a failure is
// passed over, as a line that only tells how far the run has got may be.
void error_write(const char* text, std::size_t size);
