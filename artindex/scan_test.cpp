/*
 * Checks the article scanner by feeding it articles in blocks of many sizes and comparing the
 * history file it writes with the expected bytes. Blocks go in order into one ArticleScan, which
 * carries a partly read line from block to block; then scan_finish or scan_abandon settles the
 * last line, and only after that is the writer closed and the file read back. Expected results
 * come from a fixed table, from offsets worked out by hand, or from a slow line-by-line reference
 * run on random articles. A last test compares scan times instead of output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "dos_text.h"
#include "process.h"
#include "scan.h"
#include "scan_search.h"

namespace {

// The history that one article gives, fed in blocks of block_size bytes to
// the scanner with the given searches.
std::string history_of(const std::string& article, std::size_t block_size, const LineSearch& search)
{
    // One directory serves every call, so all calls share one path and must not overlap.
    static TempDir dir;
    std::string path = dir / "history";
    // A new file each time: emptying one that holds data makes some file
    // systems write it out at the close, which slows thousands of runs.
    std::remove(path.c_str());
    auto history = std::make_unique<DosTextWriter>();
    EXPECT_EQ(output_create(path.c_str(), &history->file), 0);
    ArticleScan scan;
    // The last block may be short: 16 bytes in blocks of 7 go in as 7, 7 and 2. An empty article
    // feeds no block at all, yet still goes through scan_finish.
    for (std::size_t at = 0; at < article.size(); at += block_size) {
        std::size_t size = std::min(block_size, article.size() - at);
        // A true result means that the scan wants no more input, so the remaining blocks are never
        // offered.
        if (scan_block_with(search, scan, article.data() + at, size, *history))
            break;
    }
    // Needed before the close: a last line without a line feed gets its history line only here,
    // since no later byte will end it.
    scan_finish(scan, *history);
    EXPECT_EQ(dos_writer_close(*history), 0);
    return read_file(path);
}

// One article with the exact bytes its history must hold; the timing test fills in only what and
// article to any purpose and never compares history.
struct ScanCase {
    const char* what;
    std::string article;
    std::string history;
};

TEST(ArticleScan, FindsMessageIdLinesByTheReadingRules)
{
    // 310 bytes, so the value spans several blocks at every size below 4096.
    const std::string long_value = "<" + std::string(300, 'v') + "@example>";
    // The articles holding a NUL are built with explicit lengths (16 and 5 bytes), because a plain
    // literal would end at the NUL.
    const ScanCase cases[] = {
        {"the design's example", "Message-ID: V1\nSubject: test\n\nmessage-id:V2  \nMessage-ID:  \n",
         "V1\r\nV2  \r\n"},
        {"any letter case", "MESSAGE-ID: a\nMessage-Id: b\nmEsSaGe-iD: c\n", "a\r\nb\r\nc\r\n"},
        {"not after white space", " Message-ID: a\n\tMessage-ID: b\n", ""},
        {"no space before the colon", "Message-ID : a\nMessage-IDx: b\n", ""},
        {"not inside a longer name", "X-Message-ID: a\nOriginal-Message-ID: b\n", ""},
        {"white space after the colon skipped", "Message-ID: \t \v\f<v>  \n", "<v>  \r\n"},
        {"empty values write nothing", "Message-ID:\nMessage-ID:   \nMessage-ID:\t\n", ""},
        {"folded header gives nothing", "Message-ID:\n <folded@x>\n", ""},
        {"header and body alike", "Message-ID: <h>\n\nbody\nMessage-ID: <b>\n", "<h>\r\n<b>\r\n"},
        {"CR LF and bare LF alike", "Message-ID: <a>\r\nMessage-ID: <b>\n", "<a>\r\n<b>\r\n"},
        {"CR dropped anywhere", "Mess\rage-ID:\r <a\rb>\r\r\n", "<ab>\r\n"},
        {"Ctrl-Z ends the article", "Message-ID: <a>\n\x1aMessage-ID: <b>\n", "<a>\r\n"},
        {"Ctrl-Z inside a value", "Message-ID: <a\x1a>\n", "<a\r\n"},
        {"last line without a line feed", "Message-ID: <last>", "<last>\r\n"},
        {"high bytes are ordinary", "Message-ID: \xe9t\xe9\n", "\xe9t\xe9\r\n"},
        {"NUL is an ordinary byte", std::string("Message-ID: a\0b\n", 16), std::string("a\0b\r\n", 5)},
        {"long values are whole", "Message-ID: " + long_value + "\n", long_value + "\r\n"},
        {"no line start inside a long line", std::string(150, 'x') + "Message-ID: <fake>\n", ""},
        {"a short line never matches", "Message-I\nD: x\n", ""},
        {"empty article", "", ""},
        {"only CRs", "\r\r\r\r", ""},
        {"CRs before the name at a line start", "x\n\r\rMessage-ID: <a>\n", "<a>\r\n"},
        {"Ctrl-Z far into a long line", std::string(100, 'x') + "\x1a\nMessage-ID: <b>\n", ""},
        {"Ctrl-Z at a line start", std::string(40, 'x') + "\n\x1aMessage-ID: <b>\n", ""},
        {"many lines between", std::string("a\n") + std::string(500, 'y') + "\nmid\nMessage-ID: <c>\n" +
                                   std::string(64, 'z') + "\nM\nm\nMessage-ID: <d>", "<c>\r\n<d>\r\n"},
    };
    // Each search must give the same bytes at each block size. The name with its colon is 11
    // bytes, so blocks of 1, 3 and 7 always split it, while 4096 takes any of these articles
    // whole.
    for (const LineSearch* search : line_searches()) {
        for (const ScanCase& c : cases) {
            for (std::size_t block : {1, 3, 7, 17, 33, 64, 65, 4096})
                EXPECT_EQ(history_of(c.article, block, *search), c.history)
                    << c.what << ", blocks of " << block << ", " << search->name << " search";
        }
    }
}

// A read error after `cut` bytes: the lines that ended before it stay, and
// a value that it cut short is taken back, also when part of it was already
// written out.
TEST(ArticleScan, ReadErrorTakesBackTheValueItCuts)
{
    const std::string huge(DosTextWriter::capacity + 500, 'h');
    // Line ends fix the offsets used below: the first line is 16 bytes, the second 17 and so ends
    // at 33, and the third ends at 35, which puts huge_start at 48.
    const std::string article = "Message-ID: <a>\nMessage-ID: <bb>\nx\nMessage-ID: <" + huge + ">\n";
    const std::size_t huge_start = article.find(huge);
    TempDir dir;
    const std::string path = dir / "history";
    // Cuts at 14 and 30 fall inside a value, 16 and 33 just after a line feed. The last cut drops
    // only the final line feed: the value is complete by then, but its line has not ended, so it
    // must go too.
    for (std::size_t cut : {std::size_t{0}, std::size_t{14}, std::size_t{16}, std::size_t{30}, std::size_t{33},
                            huge_start + 10, huge_start + DosTextWriter::capacity + 100, article.size() - 1}) {
        for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            auto history = std::make_unique<DosTextWriter>();
            ASSERT_EQ(output_create(path.c_str(), &history->file), 0);
            // A line from before the scan, to show that taking back a cut value removes nothing
            // older.
            dos_writer_put(*history, "<before>", 8);
            dos_writer_end_line(*history);
            ArticleScan scan;
            // No article byte is Ctrl-Z, so the result need not be checked. A cut of 0 skips the
            // loop and abandons a scan that has read nothing.
            for (std::size_t at = 0; at < cut; at += block)
                scan_block(scan, article.data() + at, std::min(block, cut - at), *history);
            // Stands in place of scan_finish, which would keep the unfinished last line as a
            // value.
            scan_abandon(scan, *history);
            // The writer must stay usable after the value is taken back, with this line landing
            // directly after the last one kept.
            dos_writer_put(*history, "<after>", 7);
            dos_writer_end_line(*history);
            ASSERT_EQ(dos_writer_close(*history), 0);
            std::string expected = "<before>\r\n";
            if (cut >= 16)
                expected += "<a>\r\n";
            if (cut >= 33)
                expected += "<bb>\r\n";
            expected += "<after>\r\n";
            EXPECT_EQ(read_file(path), expected) << "cut at " << cut << ", blocks of " << block;
        }
    }
}

// The reading rules, stated line by line.
std::string reference_history(std::string article)
{
    // Without a Ctrl-Z, find gives npos and substr keeps the whole article.
    article = article.substr(0, article.find('\x1a'));
    std::string text;
    // CRs go before the text is split, so a name broken by one still matches and line lengths
    // don't count them.
    for (char c : article) {
        if (c != '\r')
            text += c;
    }
    std::string history;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a line feed ends at text.size(); at then becomes size + 1 and the
        // loop stops.
        std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() < 11)
            continue;
        std::string name = line.substr(0, 11);
        for (char& c : name)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        if (name != "message-id:")
            continue;
        // A value of white space alone gives npos and writes nothing. Only leading white space is
        // skipped; trailing blanks stay in the history.
        std::size_t value = line.find_first_not_of(" \t\v\f", 11);
        if (value != std::string::npos)
            history += line.substr(value) + "\r\n";
    }
    return history;
}

TEST(ArticleScan, AgreesWithTheLineByLineRulesOnRandomArticles)
{
    const char* const pieces[] = {"Message-ID:", "message-id: ", "MESSAGE-ID:\t", "Message-I", "M", "m", "essage-ID:",
                                  "\n", "\r\n", "\r", "\x1a", " ", "\t", "<id@x>", "text", "\xe9", std::string("\0", 1).c_str()};
    // A fixed seed makes each run build the same articles, so a reported round can be reproduced.
    // Round 0 has 12345 % 60 = 45 pieces.
    unsigned seed = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string article;
        int count = static_cast<int>(seed % 60);
        for (int i = 0; i < count; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Taken from the higher bits, because the low bits of such a generator repeat after
            // very few steps.
            std::size_t pick = (seed >> 16) % (sizeof pieces / sizeof pieces[0]);
            // Index 16 stands for the NUL byte, which needs an explicit length: appended as a C
            // string it would add nothing.
            article += pick == 16 ? std::string("\0", 1) : std::string(pieces[pick]);
            // Runs of 0 to 39 letters shift the following pieces to varying offsets within the
            // blocks.
            if ((seed >> 8) % 11 == 0)
                article += std::string((seed >> 4) % 40, 'x');
        }
        // Also moves the seed on when count was 0; without this step such a round would leave it
        // unchanged and every later article would be empty.
        seed = seed * 1103515245u + 12345u;
        std::string expected = reference_history(article);
        for (const LineSearch* search : line_searches()) {
            // An article has at most 59 pieces of up to 12 bytes, each with up to 39 letters more,
            // so 100000 always takes it in one block.
            for (std::size_t block : {1, 5, 16, 17, 64, 65, 97, 100000})
                ASSERT_EQ(history_of(article, block, *search), expected)
                    << "round " << round << ", blocks of " << block << ", " << search->name << " search";
        }
    }
}

// Seconds that one scan of the article takes, in blocks as artindex reads.
double seconds_to_scan(const std::string& article, const LineSearch& search, DosTextWriter& history)
{
    constexpr std::size_t block_size = 128 * 1024;
    const auto start = std::chrono::steady_clock::now();
    ArticleScan scan;
    for (std::size_t at = 0; at < article.size(); at += block_size)
        scan_block_with(search, scan, article.data() + at, std::min(block_size, article.size() - at), history);
    // Inside the timed span, so work put off until the end of the article is counted too.
    scan_finish(scan, history);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A scan that goes back over a line for each colon in it, or reads a long
// line again for each block, takes hundreds of times as long on these
// articles as on plain text of the same size. The least of several
// interleaved runs is compared, with a margin wide enough for a busy
// machine; a scan that reads every byte a bounded number of times passes on
// the first rounds.
TEST(ArticleScan, ColonsAndLongLinesCostNoMoreThanPlainText)
{
    constexpr std::size_t size = 1 << 20;
    constexpr double margin = 8;
    std::string plain;
    while (plain.size() < size)
        plain += "the spool of news, with an article in it and a line for each\n";
    // Cut to the exact size, so that the times compare equal numbers of bytes.
    plain.resize(size);
    std::string json_line = "{";
    while (json_line.size() < size)
        json_line += "\"key\":\"a:b\",";
    json_line.resize(size);
    std::string colon_lines;
    // Each line is 4096 bytes with its line feed, giving 256 lines in the 1 MiB article.
    while (colon_lines.size() < size)
        colon_lines += std::string(4095, ':') + "\n";
    colon_lines.resize(size);
    const ScanCase shapes[] = {
        {"one line of colons", std::string(size, ':'), ""},
        {"a one-line JSON body", json_line, ""},
        {"lines of 4 KB of colons", colon_lines, ""},
        {"one line without a line feed", std::string(size, 'x'), ""},
    };
    TempDir dir;
    auto history = std::make_unique<DosTextWriter>();
    ASSERT_EQ(output_create((dir / "history").c_str(), &history->file), 0);
    for (const LineSearch* search : line_searches()) {
        for (const ScanCase& shape : shapes) {
            double best_plain = 1e9, best_shape = 1e9;
            for (int round = 0; round < 10; ++round) {
                best_plain = std::min(best_plain, seconds_to_scan(plain, *search, *history));
                best_shape = std::min(best_shape, seconds_to_scan(shape.article, *search, *history));
                // At least three rounds run. A shape fails only if its best time is still over 8
                // times the best plain time after all ten.
                if (round >= 2 && best_shape <= margin * best_plain)
                    break;
            }
            EXPECT_LE(best_shape, margin * best_plain)
                << shape.what << ", " << search->name << " search: " << best_shape / best_plain << " x plain text";
        }
    }
    EXPECT_EQ(dos_writer_close(*history), 0);
}

}  // namespace
