#include "wall_clock.h"

#include <windows.h>

TimeOfDay clock_time_of_day()
{
    // The local wall clock by the system's time-zone setting, as MS-DOS's
    // Get System Time gives it.
    SYSTEMTIME now;
    GetLocalTime(&now);
    return TimeOfDay{now.wHour, now.wMinute};
}
