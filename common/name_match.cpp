/*
 * Matches file names against walk patterns by comparing either whole names or the parts after the
 * last dot.
 */
#include "name_match.h"

#include <cstring>

#include "ascii.h"

namespace {

bool equal_folded(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b))
            return false;
    }
    // Both must end together: txt against txtx stops at '\0' and 'x', which differ.
    return *a == *b;
}

}  // namespace

bool name_matches(const char* pattern, const char* name)
{
    if (std::strcmp(pattern, "*.*") == 0)
        return true;
    if (pattern[0] != '*' || pattern[1] != '.')
        return equal_folded(pattern, name);
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr)
        return false;
    return equal_folded(pattern + 2, dot + 1);
}
