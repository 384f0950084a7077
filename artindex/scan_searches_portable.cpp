// Targets without searches of their own use the portable one.

#include "scan_search.h"

std::span<const LineSearch* const> line_searches()
{
    static const LineSearch* const list[] = {&portable_line_search};
    return list;
}
