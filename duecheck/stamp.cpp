#include "stamp.h"

namespace {

constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Output {
    char* at;
};

void put_text(Output& out, const char* text)
{
    while (*text != '\0')
        *out.at++ = *text++;
}

// As "%*ld" would: at least `width` characters, padded with spaces.
void put_decimal(Output& out, std::int64_t value, int width)
{
    char digits[20];
    int count = 0;
    // Through the unsigned magnitude, which also holds that of INT64_MIN.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int length = count + (value < 0 ? 1 : 0);
    for (; length < width; ++length)
        *out.at++ = ' ';
    if (value < 0)
        *out.at++ = '-';
    while (count > 0)
        *out.at++ = digits[--count];
}

// As "%02d" would, for a value from 0 to 99.
void put_two_digits(Output& out, int value)
{
    *out.at++ = static_cast<char>('0' + value / 10);
    *out.at++ = static_cast<char>('0' + value % 10);
}

}  // namespace

bool stamp_scan_block(StampScan& scan, const char* data, std::size_t size)
{
    // A Ctrl-Z, which ends the contents, can only end the number as any
    // other character that is no digit does.
    for (std::size_t i = 0; i < size && !scan.finished; ++i) {
        if (data[i] != '\r' && !number_scan_take(scan.number, data[i]))
            scan.finished = true;
    }
    return scan.finished;
}

std::int64_t stamp_scan_value(const StampScan& scan)
{
    return number_scan_value(scan.number);
}

std::size_t format_stamp(std::int64_t time, const LocalTime& local, char (&text)[stamp_text_capacity])
{
    Output out{text};
    put_decimal(out, time, 0);
    put_text(out, "\r\n");
    put_text(out, day_names[local.weekday]);
    put_text(out, " ");
    put_text(out, month_names[local.month]);
    put_text(out, " ");
    put_two_digits(out, local.day);
    put_text(out, " ");
    put_two_digits(out, local.hour);
    put_text(out, ":");
    put_two_digits(out, local.minute);
    put_text(out, ":");
    put_two_digits(out, local.second);
    put_text(out, " ");
    put_decimal(out, local.year, 4);
    put_text(out, "\r\n");
    return static_cast<std::size_t>(out.at - text);
}
