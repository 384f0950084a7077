// artindex with the number of reading threads given first:
//   artindex_workers WORKERS spooldir newsdir
// WORKERS "hints" is the one-processor form: no reading thread, hint threads
// ahead of the calling thread, which reads every article itself. Tests run
// it beside artindex to show that the number changes nothing.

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
    int workers = std::strcmp(argv[1], "hints") == 0 ? pool_hints_only : std::atoi(argv[1]);
    return artindex_status(artindex_run_with(argv[2], argv[3], workers), argv[2], argv[3]);
}
