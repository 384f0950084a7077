#include <cstdio>
#include <cstring>

#include "start_up.h"
#include "unjammer.h"
#include "utf8_args.h"

int main(int argc, char** argv)
{
    guard_standard_descriptors();
    if (utf8_arguments(&argc, &argv) != 0) {
        std::printf("%s: Could not read the command line\n", unjammer_tool_name);
        return 2;
    }
    int first = 1;
    bool verbose = argc > 1 && std::strcmp(argv[1], "-v") == 0;
    if (verbose)
        ++first;
    if (argc - first != 1) {
        std::printf("%s: Correct usage is 'unjammer spooldir'\n", unjammer_tool_name);
        return 2;
    }
    sweep_locks(argv[first], verbose);
    return 0;
}
