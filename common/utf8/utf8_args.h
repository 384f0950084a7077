#pragma once

// The command line as UTF-8, whatever the platform delivers.

// Replaces *argc and *argv with the program's arguments in UTF-8 where the
// platform hands them over in another form (Win32 gives them as UTF-16);
// elsewhere leaves them as they are. 0 on success; -1 when they could not be
// converted, and then they stay as the platform gave them.
int utf8_arguments(int* argc, char*** argv);
