/*
 * Decides whether a job's interval has run out and, if so, stamps the file with the present time.
 * duecheck_run reads the old stamp, compares it, and only when due formats and writes the new one.
 * An unreadable stamp counts as 0, which makes a job with an ordinary interval due.
 */
#include "duecheck.h"

#include <cstddef>

#include "number.h"
#include "stamp.h"
#include "stamp_clock.h"
#include "stamp_io.h"

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    // Only operands of the same sign can overflow, so the sign of b alone tells which limit was
    // passed.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

std::int64_t saturating_multiply(std::int64_t a, std::int64_t b)
{
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return (a < 0) == (b < 0) ? INT64_MAX : INT64_MIN;
    return product;
}

// The seconds in one unit, or 0 when the character names no unit. Folded by
// hand: the locale has no say in the units.
std::int64_t unit_seconds(char first)
{
    if (first >= 'A' && first <= 'Z')
        first = static_cast<char>(first - 'A' + 'a');
    switch (first) {
    case 'd':
        return 24 * 60 * 60;
    case 'h':
        return 60 * 60;
    case 'm':
        return 60;
    case 's':
        return 1;
    default:
        return 0;
    }
}

}  // namespace

int duecheck_interval(const char* interval, const char* units, std::int64_t* seconds)
{
    // An empty units string yields 0 and is refused, leaving *seconds untouched; an interval read
    // as 2 with "Hours" gives 7200.
    std::int64_t unit = units == nullptr ? 1 : unit_seconds(units[0]);
    if (unit == 0)
        return -1;
    *seconds = saturating_multiply(read_number(interval), unit);
    return 0;
}

bool stamp_is_due(std::int64_t stamp, std::int64_t interval, std::int64_t now)
{
    // With stamp 1000 and interval 60, 1060 is not due but 1061 is. A sum saturated at INT64_MAX
    // is never due.
    return saturating_add(stamp, interval) < now;
}

std::int64_t read_stamp_file(const char* path)
{
    StampInput input;
    if (stamp_input_open(path, &input) != 0)
        return 0;
    StampScan scan;
    char block[512];
    for (;;) {
        long got = stamp_input_read(input, block, sizeof block);
        // A read error ends the loop like the end of the file; the value comes from what was
        // scanned until then.
        if (got <= 0 || stamp_scan_block(scan, block, static_cast<std::size_t>(got)))
            break;
    }
    stamp_input_close(input);
    return stamp_scan_value(scan);
}

DuecheckResult duecheck_run(const char* file, std::int64_t interval, std::int64_t now)
{
    if (!stamp_is_due(read_stamp_file(file), interval, now))
        return DuecheckResult::not_due;
    LocalTime local;
    // Done before the write, so a failed conversion leaves the old stamp in place.
    if (clock_local_time(now, &local) != 0)
        return DuecheckResult::cannot_update;
    char text[stamp_text_capacity];
    std::size_t size = format_stamp(now, local, text);
    if (stamp_file_write(file, text, size) != 0)
        return DuecheckResult::cannot_update;
    return DuecheckResult::due;
}
