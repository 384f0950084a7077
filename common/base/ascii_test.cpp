#include <gtest/gtest.h>

#include "ascii.h"

namespace {

// Every byte, so that a locale's letters (0xC0 is A with grave accent in
// Latin-1) and the neighbours of the range ('@', '[', '`', '{') are pinned
// as well as the letters themselves.
TEST(AsciiLower, ChangesOnlyTheLettersAToZ)
{
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        char expected = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : c;
        EXPECT_EQ(ascii_lower(c), expected) << b;
    }
    static_assert(ascii_lower('Q') == 'q');
}

}  // namespace
