/*
 * Checks the window code in stages with tables of cases: reading the argument into four 16-bit
 * numbers, folding hour and minute into one hhmm value, and comparing a clock value with two
 * bounds. The stages are tested apart, so the window_contains table holds bounds already folded by
 * hand, and its labels only name an argument that would give them. The last test joins folding and
 * comparing through window_inside. The table loops stream the case into the failure message, since
 * a failed EXPECT lets the loop go on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "window.h"

namespace {

struct ReadCase {
    std::string argument;
    std::optional<Window> numbers;  // empty when the argument is refused
};

// Window has no comparison or stream operator, so windows are compared and printed as text, such
// as "8 0 9 30".
std::string shown(const Window& w)
{
    return std::to_string(w.start_hour) + " " + std::to_string(w.start_minute) + " " +
           std::to_string(w.end_hour) + " " + std::to_string(w.end_minute);
}

TEST(WindowRead, YieldsTheFourNumbersOrRefuses)
{
    const std::optional<Window> refused;
    const Window w0800_0930{8, 0, 9, 30};
    // Wrapping keeps the low 16 bits: 70000 - 65536 = 4464, and 40000 - 65536 = -25536. Past
    // 4294967295 a number ends at the digit that crossed the limit. Ten nines therefore stop right
    // at the colon and read as -1, while eleven nines leave a digit where the colon must be and
    // are refused. As the fourth number eleven nines pass, because nothing after it is looked at.
    const ReadCase cases[] = {
        {"12:00-12:00", Window{12, 0, 12, 0}},
        {"00:00-00:00", Window{0, 0, 0, 0}},
        {"0:00-24:00", Window{0, 0, 24, 0}},
        {"23:59-00:00", Window{23, 59, 0, 0}},
        {"00:00-23:59", Window{0, 0, 23, 59}},
        {"22:00-06:00", Window{22, 0, 6, 0}},
        {"8:00-9:30", w0800_0930},
        {"08:00-09:30", w0800_0930},
        {"8:0-9:30", w0800_0930},
        {"7:75-9:00", Window{7, 75, 9, 0}},
        {"7:60-9:00", Window{7, 60, 9, 0}},
        {"8:00-7:75", Window{8, 0, 7, 75}},
        {"25:00-06:00", Window{25, 0, 6, 0}},
        {"22:00-25:00", Window{22, 0, 25, 0}},
        // Signs.
        {"-1:00-06:00", Window{-1, 0, 6, 0}},
        {"8:00--9:30", Window{8, 0, -9, 30}},
        {"+8:+00-+9:+30", w0800_0930},
        {"-0:-0--0:-0", Window{0, 0, 0, 0}},
        {"8:00---9:30", refused},
        {"++8:00-9:30", refused},
        {"8:00-+-9:30", refused},
        {"8:00-9:+", refused},
        // The rest after the fourth number is never looked at.
        {"8:00-9:30pm", w0800_0930},
        {"8:00-9:30:45", w0800_0930},
        {"8:00-9:30-10:00", w0800_0930},
        {"8:00-9:30 ", w0800_0930},
        // White space before a number only.
        {"   8:00-9:30", w0800_0930},
        {"8: 00-9:30", w0800_0930},
        {"8:00- 9:30", w0800_0930},
        {"8:00-9: 30", w0800_0930},
        {" \t\n\v\f\r8:\t00-\r\n9:\v\f30", w0800_0930},
        {"8 :00-9:30", refused},
        {"8:00 -9:30", refused},
        {"8:00-9 :30", refused},
        {"- 8:00-9:30", refused},
        {"8:00-+ 9:30", refused},
        {"8:00-9:30\b", w0800_0930},
        {"\b8:00-9:30", refused},
        // Too little, or the wrong separators.
        {"8:00", refused},
        {"8:00-9", refused},
        {"8:00-9:", refused},
        {"8:00-9: ", refused},
        {"800-930", refused},
        {"8.00-9.30", refused},
        {"8:00_9:30", refused},
        {"", refused},
        {"   ", refused},
        {"0x8:00-9:30", refused},
        {"\xd9\xa8:00-9:30", refused},
        // Sixteen bits, wrapping.
        {"655:36-00:00", Window{655, 36, 0, 0}},
        {"400:00-00:00", Window{400, 0, 0, 0}},
        {"70000:40000-65536:-70000", Window{4464, -25536, 0, -4464}},
        {"32767:32768--32768:-32769", Window{32767, -32768, -32768, 32767}},
        {"65535:65537-0:0", Window{-1, 1, 0, 0}},
        {"000000000000000000008:00-9:30", w0800_0930},
        // The 32-bit magnitude and what happens past it.
        {"4294967295:-4294967295-0:0", Window{-1, 1, 0, 0}},
        {"4294967296:-4294967296-0:0", Window{-1, 0, 0, 0}},
        {"99999999999:00-09:00", refused},
        {"9999999999:00-09:00", Window{-1, 0, 9, 0}},
        {"-9999999999:00-09:00", Window{0, 0, 9, 0}},
        {"8:00-09:99999999999", Window{8, 0, 9, -1}},
        {"8:00-09:-99999999999", Window{8, 0, 9, 0}},
        {"8:00-09:00000000004294967296", Window{8, 0, 9, -1}},
    };
    for (const ReadCase& c : cases) {
        // These values mark an untouched window: a refusal must leave all four in place, even when
        // some numbers were read before the failure, as in "8:00-9".
        Window window{111, 222, 333, 444};
        int result = window_read(c.argument.c_str(), &window);
        if (c.numbers) {
            EXPECT_EQ(result, 0) << '"' << c.argument << '"';
            EXPECT_EQ(shown(window), shown(*c.numbers)) << '"' << c.argument << '"';
        } else {
            EXPECT_EQ(result, -1) << '"' << c.argument << '"';
            EXPECT_EQ(shown(window), "111 222 333 444") << '"' << c.argument << '"';
        }
    }
}

// Minutes are added as they are, not carried at 60: 7:75 is 775 and 7:150 is 850. Wrapping starts
// past 32767, so 327:68 gives -32768, and 655:36 gives 65536, which is 0.
TEST(HhmmValue, CarriesAndWrapsInSixteenBits)
{
    struct Case {
        std::int16_t hour, minute, value;
    };
    const Case cases[] = {
        {0, 0, 0},         {23, 59, 2359},     {24, 0, 2400},    {7, 75, 775},       {7, 150, 850},
        {-1, 0, -100},     {-9, 30, -870},     {9, -1, 899},     {655, 36, 0},       {400, 0, -25536},
        {327, 67, 32767},  {327, 68, -32768},  {-655, -36, 0},   {-328, -1, 32735},  {32767, 32767, 32667},
        {-32768, -32768, -32768},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hhmm_value(c.hour, c.minute), c.value) << c.hour << ":" << c.minute;
}

// Every clock value of the day, in the order of the day.
std::vector<std::int16_t> clock_values()
{
    std::vector<std::int16_t> values;
    // The values jump from hh59 to the next hh00, giving 1440 of them with no last two digits from
    // 60 to 99. A bound such as 775 therefore falls between two clock values.
    for (int hour = 0; hour < 24; ++hour) {
        for (int minute = 0; minute < 60; ++minute)
            values.push_back(static_cast<std::int16_t>(hour * 100 + minute));
    }
    return values;
}

// Compares window_contains at each minute of the day with stretches written out by hand, so the
// expectation does not repeat the start >= end rule under test.
TEST(WindowContains, WholeDayAgainstTheExpectedStretches)
{
    struct Case {
        const char* what;
        std::int16_t start, end;
        std::vector<std::pair<int, int>> inside;  // half-open stretches of clock values
    };
    // 2400 is an open end just above 2359, the last clock value, so this one stretch covers the
    // day.
    const std::vector<std::pair<int, int>> whole_day{{0, 2400}};
    const std::vector<std::pair<int, int>> never{};
    // Bounds outside the clock's range switch off one side of the test. With 2500 to 600 no clock
    // reaches the start, which leaves only the part below 600; with 2400 to 0 neither side can
    // hold, so no minute is inside. An end of 899 acts like 900, since 859 is the last clock value
    // before it.
    const Case cases[] = {
        {"12:00-12:00", 1200, 1200, whole_day},
        {"00:00-00:00", 0, 0, whole_day},
        {"0:00-24:00", 0, 2400, whole_day},
        {"23:59-00:00", 2359, 0, {{2359, 2400}}},
        {"00:00-23:59", 0, 2359, {{0, 2359}}},
        {"22:00-06:00", 2200, 600, {{0, 600}, {2200, 2400}}},
        {"8:00-9:30", 800, 930, {{800, 930}}},
        {"7:75-9:00", 775, 900, {{800, 900}}},
        {"7:60-9:00", 760, 900, {{800, 900}}},
        {"8:00-7:75", 800, 775, whole_day},
        {"25:00-06:00", 2500, 600, {{0, 600}}},
        {"22:00-25:00", 2200, 2500, {{2200, 2400}}},
        {"24:00-00:00", 2400, 0, never},
        {"-1:00-06:00", -100, 600, {{0, 600}}},
        {"8:00--9:30", 800, -870, {{800, 2400}}},
        {"0:00--1:00", 0, -100, whole_day},
        {"655:36-00:00", 0, 0, whole_day},
        {"400:00-00:00", -25536, 0, never},
        {"8:00-09:99999999999", 800, 899, {{800, 900}}},
        {"widest", -32768, 32767, whole_day},
        {"widest reversed", 32767, -32768, never},
    };
    for (const Case& c : cases) {
        for (std::int16_t clock : clock_values()) {
            // One stretch that holds the clock is enough; an empty list leaves this false for the
            // whole day.
            bool expected = false;
            for (const auto& [from, to] : c.inside)
                expected = expected || (clock >= from && clock < to);
            EXPECT_EQ(window_contains(c.start, c.end, clock), expected) << c.what << " at " << clock;
        }
    }
}

TEST(WindowInside, ComparesBoundsAndClockAsHhmm)
{
    // 655:36 folds to 0 and so equals the end, which makes the window the whole day. 400:00 folds
    // to -25536, an ordinary window that ends at 0, below every clock value. 9:-1 folds to 899, so
    // 8:59 is the last minute inside and 9:00 is out.
    const Window wrapped{655, 36, 0, 0};
    const Window never{400, 0, 0, 0};
    const Window morning{8, 0, 9, -1};
    EXPECT_TRUE(window_inside(wrapped, 13, 7));
    EXPECT_FALSE(window_inside(never, 13, 7));
    EXPECT_FALSE(window_inside(morning, 7, 59));
    EXPECT_TRUE(window_inside(morning, 8, 0));
    EXPECT_TRUE(window_inside(morning, 8, 59));
    EXPECT_FALSE(window_inside(morning, 9, 0));
}

}  // namespace
