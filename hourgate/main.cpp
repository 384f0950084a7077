/*
 * Answers through the exit status whether the local time lies in the window given as the one
 * argument; a valid window prints nothing here.
 */
#include <cstdio>

#include "about.h"
#include "start_up.h"
#include "utf8_args.h"
#include "wall_clock.h"
#include "window.h"

namespace {

constexpr const char* hourgate_tool_name = "HOURGATE";

constexpr const char* help = "Usage: hourgate HH:MM-HH:MM\n"
                             "Whether the local time of day lies inside the window, which may run across\n"
                             "midnight.\n"
                             "  --help     print this help and end\n"
                             "  --version  print the version and end\n"
                             "Exit status: 0 outside, 1 inside, 2 not one argument, 3 not a window.\n"
                             "See hourgate(1).\n";

}  // namespace

int main(int argc, char** argv)
{
    guard_standard_descriptors();
    const char* tool = hourgate_tool_name;
    // Takes both by address, so whatever reads the arguments must come after it.
    if (utf8_arguments(&argc, &argv) != 0) {
        std::printf("%s: can't read the command line\n", tool);
        return 3;
    }
    // Comes before the window is read, which would refuse --help with status 3.
    if (AboutAsked asked = about_asked(argc, argv); asked != AboutAsked::nothing)
        return about_print(asked, "hourgate", SPOOL_VERSION, help) ? 0 : 3;
    if (argc != 2) {
        std::printf("%s: correct usage is 'HOURGATE hh:mm-hh:mm'\n", tool);
        return 2;
    }
    Window window;
    if (window_read(argv[1], &window) != 0) {
        std::printf("%s: invalid syntax in time range... should be hh:mm-hh:mm\n", tool);
        return 3;
    }
    TimeOfDay now = clock_time_of_day();
    // For 22:00-06:00 the ends become 2200 and 600: 23:30 is inside, 06:00 already outside. Equal
    // ends take in the whole day.
    return window_inside(window, now.hour, now.minute) ? 1 : 0;
}
