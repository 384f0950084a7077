#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dos_text.h"
#include "process.h"
#include "scan.h"

namespace {

// The history that one article gives, fed in blocks of block_size bytes.
std::string history_of(const std::string& article, std::size_t block_size)
{
    TempDir dir;
    auto history = std::make_unique<DosTextWriter>();
    EXPECT_EQ(output_create((dir / "history").c_str(), &history->file), 0);
    ArticleScan scan;
    for (std::size_t at = 0; at < article.size(); at += block_size) {
        std::size_t size = std::min(block_size, article.size() - at);
        bool ended = false;
        std::size_t kept = dos_text_length(article.data() + at, size, &ended);
        scan_block(scan, article.data() + at, kept, *history);
        if (ended)
            break;
    }
    scan_finish(scan, *history);
    EXPECT_EQ(dos_writer_close(*history), 0);
    return read_file(dir / "history");
}

struct ScanCase {
    const char* what;
    std::string article;
    std::string history;
};

TEST(ArticleScan, FindsMessageIdLinesByTheReadingRules)
{
    const std::string long_value = "<" + std::string(300, 'v') + "@example>";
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
    };
    for (const ScanCase& c : cases) {
        for (std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}})
            EXPECT_EQ(history_of(c.article, block), c.history) << c.what << ", blocks of " << block;
    }
}

}  // namespace
