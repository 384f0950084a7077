#include <cstdlib>
#include <string>

#include "process.h"

std::string faketime_asan_options()
{
    const char* old = std::getenv("ASAN_OPTIONS");
    std::string options = "ASAN_OPTIONS=";
    if (old != nullptr && *old != '\0')
        options += std::string(old) + ":";
    return options + "verify_asan_link_order=0";
}
