/*
 * Sorts the lines of captured output so that order does not matter, and extends this process's
 * ASAN_OPTIONS with one more setting.
 */
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"

std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // Without a final line feed end is npos, and substr clamps the count: "b\na" gives "b",
        // then "a".
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string faketime_asan_options()
{
    const char* old = std::getenv("ASAN_OPTIONS");
    std::string options = "ASAN_OPTIONS=";
    if (old != nullptr && *old != '\0')
        options += std::string(old) + ":";
    return options + "verify_asan_link_order=0";
}
