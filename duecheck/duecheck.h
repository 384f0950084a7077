#pragma once

#include <cstdint>

// The interval gate: is a job due, because more than an interval has passed
// since the time in its stamp file? When it is, the present time goes into
// the stamp file. All times are seconds since 1970-01-01 00:00:00 UTC in
// 64 bits, and arithmetic on them saturates at the 64-bit limits.

inline constexpr const char* duecheck_tool_name = "DUECHECK";

// 0 with *seconds set to the interval argument in seconds, scaled by the unit
// that the first character of the units argument names (d, h, m or s in
// either case; seconds when units is null); -1 when it names none of them.
int duecheck_interval(const char* interval, const char* units, std::int64_t* seconds);

// Due when stamp + interval is less than now: the interval has to be
// exceeded, not just reached.
bool stamp_is_due(std::int64_t stamp, std::int64_t interval, std::int64_t now);

// The time in the stamp file at path: the number at its start, or 0 when the
// file cannot be read or holds no number there.
std::int64_t read_stamp_file(const char* path);

enum class DuecheckResult {
    not_due,        // the stamp file is left as it was
    due,            // the stamp file now holds the present time
    cannot_update,  // due, but the stamp file could not be opened, written or closed
};

// Decides at the present time `now` and, when due, writes now to the stamp file.
DuecheckResult duecheck_run(const char* file, std::int64_t interval, std::int64_t now);
