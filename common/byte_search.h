#pragma once

#include <cstddef>

// Byte searches that the C library offers on some platforms only.

// The last byte equal to c in [begin, begin + size), or nullptr if none is.
const char* find_last_byte(const char* begin, char c, std::size_t size);
