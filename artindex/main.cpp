#include <cstdio>

#include "artindex.h"
#include "start_up.h"
#include "utf8_args.h"

int main(int argc, char** argv)
{
    guard_standard_descriptors();
    utf8_arguments(&argc, &argv);
    const char* tool = artindex_tool_name;
    if (argc != 3) {
        std::printf("%s: Correct usage is 'artindex spooldir newsdir'\n", tool);
        return 2;
    }
    const char* spooldir = argv[1];
    const char* newsdir = argv[2];
    switch (artindex_run(spooldir, newsdir)) {
    case ArtindexResult::done:
        return 0;
    case ArtindexResult::lock_refused:
        std::printf("%s: Could not lock history file '%s\\history'\n", tool, newsdir);
        return 1;
    case ArtindexResult::spool_unopenable:
        std::printf("%s: Could not open spool directory '%s'\n", tool, spooldir);
        return 3;
    case ArtindexResult::history_unopenable:
        std::printf("%s: Could not open history file '%s/history'\n", tool, newsdir);
        return 3;
    case ArtindexResult::history_unwritable:
        std::printf("%s: Could not write history file '%s/history'\n", tool, newsdir);
        return 3;
    case ArtindexResult::out_of_memory:
        std::printf("%s: Out of memory\n", tool);
        return 3;
    }
    return 3;
}
