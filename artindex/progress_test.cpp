/*
 * Drives progress_count, progress_due and progress_text on local ProgressState values, so no
 * terminal, real clock or thread takes part.
 */
#include <gtest/gtest.h>

#include <string>

#include "progress.h"

// When the progress line looks at the clock and draws, and what it says,
// driven with a time of the test's own.

namespace {

TEST(Progress, TheClockIsLookedAtEveryFewDozenArticlesOrFewMegabytes)
{
    ProgressState s;
    for (unsigned long long i = 1; i < progress_check_articles; ++i)
        EXPECT_FALSE(progress_count(s, 100)) << i;
    // The 64th article reaches the limit and moves the checked counts up, so the next starts a new
    // interval.
    EXPECT_TRUE(progress_count(s, 100));
    EXPECT_FALSE(progress_count(s, 100));
    // One large article is enough.
    EXPECT_TRUE(progress_count(s, progress_check_bytes));
    EXPECT_FALSE(progress_count(s, 0));
    // 63 + 1 + 1 articles of 100 bytes, the large one and the empty one: 67.
    EXPECT_EQ(s.articles, progress_check_articles + 3);
    EXPECT_EQ(s.bytes, 100 * (progress_check_articles + 1) + progress_check_bytes);
}

TEST(Progress, DrawnASecondAfterTheStartThenFourTimesASecondAtMost)
{
    ProgressState s;
    // Equal, as progress_start leaves them: the first wait is measured from drawn_ms.
    s.started_ms = s.drawn_ms = 5000;
    struct Look {
        long long at;
        bool drawn;
    };
    // After the draw at 6000 the next is due at 6250. The one at 9000 makes up for no missed
    // draws, and 9001 waits again from there.
    const Look looks[] = {{5000, false}, {5999, false}, {6000, true}, {6100, false},
                          {6249, false}, {6250, true},  {9000, true}, {9001, false}};
    for (const Look& l : looks)
        EXPECT_EQ(progress_due(s, l.at), l.drawn) << l.at;
}

TEST(Progress, TheLineTellsArticlesMegabytesAndTime)
{
    struct Case {
        unsigned long long articles, bytes;
        long long elapsed_ms;
        const char* line;
    };
    // Cut, not rounded: 5,678,999 bytes are 56 whole tenths, and 61,999 ms are 61 seconds.
    const Case cases[] = {
        {0, 0, 1000, "ARTINDEX: 0 articles, 0.0 MB, 0:01"},
        {1234, 5'678'999, 61'999, "ARTINDEX: 1234 articles, 5.6 MB, 1:01"},
        {4'000'000, 123'456'789'012, 3'600'000 + 2 * 60'000 + 3'000,
         "ARTINDEX: 4000000 articles, 123456.7 MB, 1:02:03"},
    };
    for (const Case& c : cases) {
        ProgressState s;
        s.articles = c.articles;
        s.bytes = c.bytes;
        s.started_ms = 100;
        char out[160];
        std::size_t n = progress_text(s, 100 + c.elapsed_ms, out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.line);
    }
    // Cut to the room given, never past it.
    ProgressState s;
    char small[8];
    // Seven characters and the NUL fill the room; the length returned is what was stored, not what
    // snprintf wanted.
    EXPECT_EQ(progress_text(s, 0, small, sizeof small), sizeof small - 1);
    EXPECT_EQ(std::string(small), "ARTINDE");
}

}  // namespace
