#pragma once

// The local wall clock, as the platform gives it.

struct TimeOfDay {
    int hour;    // 0 to 23
    int minute;  // 0 to 59
};

// The present hour and minute of the local wall clock, by the platform's
// time-zone setting. Cannot fail.
TimeOfDay clock_time_of_day();
