// artindex with the number of reading threads given first:
//   artindex_workers WORKERS spooldir newsdir
// WORKERS "hints" is the one-processor form: no reading thread, hint threads
// ahead of the calling thread (once articles are found not in memory),
// which reads every article itself; "hints-always" the same with the hint
// threads running from the first article to the last, as on a cold cache.
// Tests run it beside artindex to show that the number changes nothing.

#include <cstdlib>
#include <cstring>

#include "artindex.h"
#include "pool.h"
#include "start_up.h"

int main(int argc, char** argv)
{
    guard_standard_descriptors();
    if (argc != 4)
        return 2;
    int workers = std::strcmp(argv[1], "hints") == 0          ? pool_hints_only
                  : std::strcmp(argv[1], "hints-always") == 0 ? pool_hints_always
                                                              : std::atoi(argv[1]);
    return artindex_status(artindex_run_with(argv[2], argv[3], workers), argv[2], argv[3]);
}
