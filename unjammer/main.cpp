/*
 * Turns the command line into one call of sweep_locks: the arguments are first converted in place,
 * then a request for help or version is answered, and what remains must be an optional -v and one
 * directory.
 */
#include <cstdio>
#include <cstring>

#include "about.h"
#include "start_up.h"
#include "unjammer.h"
#include "utf8_args.h"

namespace {

constexpr const char* help = "Usage: unjammer [-v] SPOOLDIR\n"
                             "Deletes every lock file (*.lck) in the tree SPOOLDIR that no running process\n"
                             "holds; keeps the ones held, and the ones it may not open (another user's).\n"
                             "  -v         print a line for each lock file deleted or kept\n"
                             "  --help     print this help and end\n"
                             "  --version  print the version and end\n"
                             "Exit status: 0 swept, 2 no SPOOLDIR or too many arguments.\n"
                             "See unjammer(1).\n";

}  // namespace

int main(int argc, char** argv)
{
    guard_standard_descriptors();
    if (utf8_arguments(&argc, &argv) != 0) {
        std::printf("%s: Could not read the command line\n", unjammer_tool_name);
        return 2;
    }
    if (AboutAsked asked = about_asked(argc, argv); asked != AboutAsked::nothing)
        return about_print(asked, "unjammer", SPOOL_VERSION, help) ? 0 : 2;
    int first = 1;
    // Only the first argument can be -v; after the directory it counts as an extra one.
    bool verbose = argc > 1 && std::strcmp(argv[1], "-v") == 0;
    if (verbose)
        ++first;
    // With "unjammer -v" argc and first are both 2, so 0 is left and the usage line is printed.
    if (argc - first != 1) {
        std::printf("%s: Correct usage is 'unjammer spooldir'\n", unjammer_tool_name);
        return 2;
    }
    // Returns nothing, so locks kept or not deleted still end in status 0.
    sweep_locks(argv[first], verbose);
    return 0;
}
