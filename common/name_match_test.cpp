/*
 * Runs name_matches over a table of patterns and names, each with the answer expected.
 */
#include <gtest/gtest.h>

#include "name_match.h"

namespace {

struct MatchCase {
    const char* pattern;
    const char* name;
    bool matches;
};

TEST(NameMatch, FollowsTheLastDotAndFoldsAsciiLetters)
{
    // In a.txt.gz only gz, after the last dot, is compared with txt, so it fails; the bare name
    // txt fails for want of a dot.
    const MatchCase cases[] = {
        {"*.txt", "a.txt", true},
        {"*.txt", "A.TXT", true},
        {"*.txt", "a.b.TXT", true},
        {"*.txt", "Art.TxT", true},
        {"*.txt", ".txt", true},  // the walk, not the matcher, leaves hidden names out
        {"*.txt", "txt", false},
        {"*.txt", "a.txt~", false},
        {"*.txt", "a.txtx", false},
        {"*.txt", "a.tx", false},
        {"*.txt", "a.txt.gz", false},
        {"*.txt", "a.", false},
        {"*.txt", "a.t\xc3\xa9t", false},
        {"*.lck", "history.lck", true},
        {"*.lck", "BATCH.LCK", true},
        {"*.lck", "history.lck.old", false},
        {"*.*", "anything", true},
        {"*.*", "a.b", true},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed pair tells which row
    // failed.
    for (const MatchCase& c : cases)
        EXPECT_EQ(name_matches(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
}

}  // namespace
