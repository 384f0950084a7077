/*
 * Checks the command line, hands its two directories to the rebuild and returns the outcome as
 * exit status. Earlier returns leave lock and history untouched.
 */
#include <cstdio>

#include "about.h"
#include "artindex.h"
#include "start_up.h"
#include "utf8_args.h"

namespace {

constexpr const char* help = "Usage: artindex SPOOLDIR NEWSDIR\n"
                             "Rebuilds NEWSDIR/history from the Message-ID lines of the articles (*.txt)\n"
                             "in the tree SPOOLDIR, under the lock NEWSDIR/history.lck.\n"
                             "  --help     print this help and end\n"
                             "  --version  print the version and end\n"
                             "Exit status: 0 rebuilt, 1 the lock is held or cannot be made, 2 not two\n"
                             "arguments, 3 the spool or the history cannot be used. See artindex(1).\n";

}  // namespace

int main(int argc, char** argv)
{
    guard_standard_descriptors();
    const char* tool = artindex_tool_name;
    // Takes both by address and may replace them, so nothing reads argv earlier.
    if (utf8_arguments(&argc, &argv) != 0) {
        std::printf("%s: Could not read the command line\n", tool);
        return 3;
    }
    // Comes before the count check: `artindex --help` has argc 2 and would otherwise get the usage
    // message and status 2.
    if (AboutAsked asked = about_asked(argc, argv); asked != AboutAsked::nothing)
        return about_print(asked, "artindex", SPOOL_VERSION, help) ? 0 : 3;
    if (argc != 3) {
        std::printf("%s: Correct usage is 'artindex spooldir newsdir'\n", tool);
        return 2;
    }
    const char* spooldir = argv[1];
    const char* newsdir = argv[2];
    // The directories are passed again because the messages name them.
    return artindex_status(artindex_run(spooldir, newsdir), spooldir, newsdir);
}
