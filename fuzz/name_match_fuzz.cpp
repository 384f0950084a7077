// The walk's name pattern against a plain statement of it: "*.*" matches
// every name, "*.ext" a name whose part after its last dot is ext, A to Z in
// either case. The input is ext, a NUL, then the name; without a NUL the
// whole input is a name matched against "*.txt".

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "name_match.h"

namespace {

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool reference_match(const std::string& ext, const std::string& name)
{
    if (ext == "*")
        return true;
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string after = name.substr(dot + 1);
    if (after.size() != ext.size())
        return false;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        if (ascii_lower(after[i]) != ascii_lower(ext[i]))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t nul = input.find('\0');
    std::string ext = nul == std::string::npos ? "txt" : input.substr(0, nul);
    std::string name = nul == std::string::npos ? input : input.substr(nul + 1);
    name.resize(std::string(name.c_str()).size());
    std::string pattern = "*." + ext;
    if (name_matches(pattern.c_str(), name.c_str()) != reference_match(ext, name)) {
        std::fprintf(stderr, "name_matches disagrees on pattern \"%s\", name \"%s\"\n", pattern.c_str(), name.c_str());
        std::abort();
    }
    return 0;
}
