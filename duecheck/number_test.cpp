/*
 * Checks the number reader on whole strings, first for where a number starts and stops, then at
 * the 64-bit limits, and last by feeding the scan single characters to see when it refuses more.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "number.h"

namespace {

struct NumberCase {
    const char* text;
    std::int64_t value;
};

TEST(ReadNumber, ReadsTheNumberAtTheStart)
{
    // One sign is taken and digits must follow directly, so "- 5" and "+-5" end before any digit
    // and give 0. "0x10" is the digit 0 ended by x.
    const NumberCase cases[] = {
        {"42", 42},
        {"abc", 0},
        {"12abc", 12},
        {"5m", 5},
        {"1 2", 1},
        {"0x10", 0},
        {"3.9", 3},
        {"", 0},
        {"+5", 5},
        {"-10", -10},
        {"-0", 0},
        {"007", 7},
        {" \t\n\v\f\r42", 42},
        {"- 5", 0},
        {"+-5", 0},
        {"--5", 0},
        {"+", 0},
        {"-", 0},
        {"\xb2", 0},  // a superscript two in Latin-1 is no digit
        {"4294967296", 4294967296},
        {"2147483648", 2147483648},
        {"3000000000", 3000000000},
        {"99999999999", 99999999999},
        {"000000000000000000000000000123", 123},
    };
    for (const NumberCase& c : cases)
        EXPECT_EQ(read_number(c.text), c.value) << '"' << c.text << '"';
}

TEST(ReadNumber, SaturatesAtTheLimitsOf64Bits)
{
    // The limits differ by one: 9223372036854775808 is already held at INT64_MAX, while its
    // negative is exactly INT64_MIN.
    const NumberCase cases[] = {
        {"9223372036854775806", INT64_MAX - 1},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"18446744073709551616", INT64_MAX},
        {"99999999999999999999999999999999x", INT64_MAX},
        {"+99999999999999999999", INT64_MAX},
        {"-9223372036854775807", INT64_MIN + 1},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", INT64_MIN},
        {"-99999999999999999999999999999999", INT64_MIN},
    };
    for (const NumberCase& c : cases)
        EXPECT_EQ(read_number(c.text), c.value) << '"' << c.text << '"';
}

TEST(NumberScan, SaysWhenTheNumberHasEnded)
{
    NumberScan scan;
    for (char c : {' ', '\n', '-', '1', '2'})
        EXPECT_TRUE(number_scan_take(scan, c)) << c;
    EXPECT_FALSE(number_scan_take(scan, 'x'));
    // The end is final: a digit offered after the x is refused too, so the value stays -12 and
    // does not become -123.
    EXPECT_FALSE(number_scan_take(scan, '3'));
    EXPECT_EQ(number_scan_value(scan), -12);
}

}  // namespace
