/*
 * Checks both directions of the stamp format without touching a file: bytes in blocks to a time,
 * and a time with its local fields to text. Reading is repeated with several block sizes, because
 * the scan carries its state from block to block and the cuts must not change the result. The
 * local fields are given by hand, so no time zone plays a part.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "stamp.h"

namespace {

// Feeds bytes as a file reader would, in blocks of block_size with a shorter last one, and stops
// once the scan says the number has ended. block_size must not be 0, or the loop would not
// advance.
std::int64_t stamp_of(const std::string& bytes, std::size_t block_size)
{
    StampScan scan;
    for (std::size_t at = 0; at < bytes.size(); at += block_size) {
        std::size_t size = std::min(block_size, bytes.size() - at);
        if (stamp_scan_block(scan, bytes.data() + at, size))
            break;
    }
    return stamp_scan_value(scan);
}

struct ScanCase {
    const char* what;
    std::string bytes;
    std::int64_t stamp;
};

TEST(StampScan, ReadsTheNumberAtTheStartAsDosText)
{
    // Two literals are split on purpose: without the gap, the digits after \x1a would join the hex
    // escape, and the 3 after \0 would join the octal one. The NUL case also passes its length, 4,
    // since the string would otherwise end at the NUL.
    const ScanCase cases[] = {
        {"a stamp as written", "600000000\r\nThu Jan 05 10:40:00 1989\r\n", 600000000},
        {"only a number", "600000000", 600000000},
        {"empty", "", 0},
        {"blank lines and spaces first", "\r\n\r\n\n  \t77 and more\r\n", 77},
        {"text first", "text 5\r\n", 0},
        {"line 2 only", "Thu Jan 05 10:40:00 1989\r\n", 0},
        {"negative", "-5\r\n", -5},
        {"after 2038", "3000000000\r\nSat Jan 24 05:20:00 2065\r\n", 3000000000},
        {"more than 32 bits", "99999999999\r\n", 99999999999},
        {"more than 64 bits", "99999999999999999999999\r\n", INT64_MAX},
        {"CR dropped inside the number", "12\r34\r\n", 1234},
        {"CR dropped after the sign", "+\r5", 5},
        {"Ctrl-Z ends the contents", "12\x1a" "34", 12},
        {"NUL ends the number", std::string("12\0" "3", 4), 12},
    };
    for (const ScanCase& c : cases) {
        // Blocks of 1 cut between all bytes, even between a sign and its digit; 512 holds any of
        // these cases whole.
        for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{512}})
            EXPECT_EQ(stamp_of(c.bytes, block), c.stamp) << c.what << ", blocks of " << block;
    }
}

TEST(StampScan, AsksForMoreOnlyWhileTheNumberGoesOn)
{
    StampScan scan;
    EXPECT_FALSE(stamp_scan_block(scan, "\r\n 12", 5));
    // The trailing CR is dropped and does not end the number, so more is still wanted.
    EXPECT_FALSE(stamp_scan_block(scan, "34\r", 3));
    // The 5 still belongs to the number; the line feed after it is what ends it, giving 12345.
    EXPECT_TRUE(stamp_scan_block(scan, "5\r\nThu", 6));
    EXPECT_EQ(stamp_scan_value(scan), 12345);
}

struct FormatCase {
    std::int64_t time;
    LocalTime local;
    std::string text;
};

TEST(FormatStamp, WritesTwoDosLines)
{
    // The fields need not match the time, as format_stamp does not compare them. Years shorter
    // than four characters are padded with spaces, so 3 takes three and -5 takes two.
    const FormatCase cases[] = {
        {600000000, {4, 0, 5, 10, 40, 0, 1989}, "600000000\r\nThu Jan 05 10:40:00 1989\r\n"},
        {0, {4, 0, 1, 0, 0, 0, 1970}, "0\r\nThu Jan 01 00:00:00 1970\r\n"},
        {-1, {3, 11, 31, 23, 59, 59, 1969}, "-1\r\nWed Dec 31 23:59:59 1969\r\n"},
        {3000000000, {6, 0, 24, 5, 20, 0, 2065}, "3000000000\r\nSat Jan 24 05:20:00 2065\r\n"},
        // The year as "%4d" gives it, beyond four digits too.
        {253402300800, {6, 0, 1, 0, 0, 0, 10000}, "253402300800\r\nSat Jan 01 00:00:00 10000\r\n"},
        {-62000000000, {1, 4, 9, 7, 6, 5, 3}, "-62000000000\r\nMon May 09 07:06:05    3\r\n"},
        {-63000000000, {2, 6, 1, 0, 0, 0, -5}, "-63000000000\r\nTue Jul 01 00:00:00   -5\r\n"},
        {INT64_MAX, {0, 1, 2, 3, 4, 5, INT64_MAX},
         "9223372036854775807\r\nSun Feb 02 03:04:05 9223372036854775807\r\n"},
        {INT64_MIN, {0, 1, 2, 3, 4, 5, INT64_MIN},
         "-9223372036854775808\r\nSun Feb 02 03:04:05 -9223372036854775808\r\n"},
    };
    for (const FormatCase& c : cases) {
        char text[stamp_text_capacity];
        std::size_t size = format_stamp(c.time, c.local, text);
        ASSERT_LE(size, stamp_text_capacity);
        EXPECT_EQ(std::string(text, size), c.text);
    }
}

TEST(FormatStamp, UsesTheEnglishNames)
{
    const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[stamp_text_capacity];
    for (int month = 0; month < 12; ++month) {
        // Twelve months modulo 7 pass through all seven weekdays, so one loop covers both name
        // tables.
        int weekday = month % 7;
        std::size_t size = format_stamp(1, {weekday, month, 28, 12, 0, 0, 2000}, text);
        EXPECT_EQ(std::string(text, size),
                  std::string("1\r\n") + days[weekday] + " " + months[month] + " 28 12:00:00 2000\r\n");
    }
}

}  // namespace
