/*
 * Turns the command line into one stamp check and reports the answer through the exit status, with
 * messages on standard output.
 */
#include <cstdint>
#include <cstdio>

#include "about.h"
#include "duecheck.h"
#include "stamp_clock.h"
#include "start_up.h"
#include "utf8_args.h"

namespace {

constexpr const char* help = "Usage: duecheck FILE INTERVAL [UNITS]\n"
                             "Whether more than INTERVAL (seconds, or UNITS: days, hours, minutes or\n"
                             "seconds) has passed since the time in FILE; if so, stamps the present time.\n"
                             "  --help     print this help and end\n"
                             "  --version  print the version and end\n"
                             "Exit status: 0 not due, 1 due (FILE stamped), 2 not two or three\n"
                             "arguments, 3 UNITS names no unit. See duecheck(1).\n";

}  // namespace

int main(int argc, char** argv)
{
    guard_standard_descriptors();
    const char* tool = duecheck_tool_name;
    // Comes before anything reads argc or argv, since the call may replace both.
    if (utf8_arguments(&argc, &argv) != 0) {
        std::printf("%s: can't read the command line\n", tool);
        return 3;
    }
    // Asked before the count is checked: a lone --help makes argc 2, which would otherwise end
    // with status 2.
    if (AboutAsked asked = about_asked(argc, argv); asked != AboutAsked::nothing)
        return about_print(asked, "duecheck", SPOOL_VERSION, help) ? 0 : 3;
    if (argc != 3 && argc != 4) {
        std::printf("%s: correct usage is 'DUECHECK file interval [units]'\n", tool);
        return 2;
    }
    const char* file = argv[1];
    const char* units = argc == 4 ? argv[3] : nullptr;
    std::int64_t interval = 0;
    if (duecheck_interval(argv[2], units, &interval) != 0) {
        std::printf("%s: unit '%s' bad; must be one of days, hours, minutes or seconds\n", tool, units);
        return 3;
    }
    // The clock is read once, so the time compared is also the time stamped. With "2 h" the
    // interval is 7200: a stamp of 1000 is not due at 8200 but is at 8201.
    switch (duecheck_run(file, interval, clock_now())) {
    case DuecheckResult::not_due:
        return 0;
    case DuecheckResult::due:
        return 1;
    // Still status 1, because the job is due; only the message tells the caller that the stamp
    // failed.
    case DuecheckResult::cannot_update:
        std::printf("%s: can't update '%s'\n", tool, file);
        return 1;
    }
    return 1;
}
