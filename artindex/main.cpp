/*
 * Reads the arguments, runs the rebuild and returns its exit status. Arguments that cannot be read
 * give 3 and a wrong number of them 2, both before the rebuild starts.
 */
#include <cstdio>

#include "artindex.h"
#include "start_up.h"
#include "utf8_args.h"

int main(int argc, char** argv)
{
    guard_standard_descriptors();
    const char* tool = artindex_tool_name;
    if (utf8_arguments(&argc, &argv) != 0) {
        std::printf("%s: Could not read the command line\n", tool);
        return 3;
    }
    if (argc != 3) {
        std::printf("%s: Correct usage is 'artindex spooldir newsdir'\n", tool);
        return 2;
    }
    const char* spooldir = argv[1];
    const char* newsdir = argv[2];
    return artindex_status(artindex_run(spooldir, newsdir), spooldir, newsdir);
}
