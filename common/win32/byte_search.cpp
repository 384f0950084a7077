#include "byte_search.h"

// The Windows C runtime has no memrchr.
const char* find_last_byte(const char* begin, char c, std::size_t size)
{
    for (const char* p = begin + size; p != begin;) {
        if (*--p == c)
            return p;
    }
    return nullptr;
}
