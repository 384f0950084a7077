#include "utf8_args.h"

// The arguments are the bytes the calling script passed: nothing to convert.
int utf8_arguments(int*, char***)
{
    return 0;
}
