#include "wall_clock.h"

#include <time.h>

TimeOfDay clock_time_of_day()
{
    time_t now = time(nullptr);
    // localtime_r need not look at TZ by itself.
    tzset();
    struct tm local = {};
    // It fails only for a year that does not fit an int; any answer will do
    // then, and midnight is the one the zeroed fields give.
    if (localtime_r(&now, &local) == nullptr)
        return TimeOfDay{0, 0};
    return TimeOfDay{local.tm_hour, local.tm_min};
}
