/*
 * Searches backwards with the C library's memrchr, which gives null when nothing matches.
 */
#include "byte_search.h"

#include <cstring>

const char* find_last_byte(const char* begin, char c, std::size_t size)
{
    return static_cast<const char*>(memrchr(begin, static_cast<unsigned char>(c), size));
}
