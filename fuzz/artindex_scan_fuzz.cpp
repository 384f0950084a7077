// The article scanner against the reading rules applied line by line, with
// each search this processor can run and the article fed in blocks whose
// sizes the fuzzer chooses, cut besides where a search hands over from one
// block to the next: the history must come out the same however the bytes
// arrive. The article is scanned a few
// times into one history, as a walk scans many, after a filler line of a
// length the fuzzer chooses, so that values cross the end of the writer's
// buffer; and a read may fail after a point the fuzzer chooses: then the
// lines that ended before it stay and the value it cut short is taken back,
// also when part of it has already gone to the file.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "dos_text.h"
#include "scan.h"
#include "scan_search.h"

namespace {

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool is_white(char c)
{
    return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
}

// One line, its CRs already gone and without its line feed: a Message-ID
// line with a value adds the value and one line end.
void take_line(const std::string& line, std::string& history)
{
    const std::string_view name = "message-id:";
    if (line.size() < name.size())
        return;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (ascii_lower(line[i]) != name[i])
            return;
    }
    std::size_t value = name.size();
    while (value < line.size() && is_white(line[value]))
        ++value;
    if (value == line.size())
        return;
    history.append(line, value);
    history += "\r\n";
}

// The history of one article: read up to its first Ctrl-Z, every CR
// dropped, cut into lines at each line feed, a last line without one
// counting as a line.
std::string reference_history(std::string_view article)
{
    std::string history;
    std::string line;
    for (char c : article) {
        if (c == dos_end_of_file)
            break;
        if (c == '\r')
            continue;
        if (c == '\n') {
            take_line(line, history);
            line.clear();
        } else {
            line += c;
        }
    }
    take_line(line, history);
    return history;
}

// One writer for the whole run, on a memory file emptied for each input.
struct HistoryFile {
    DosTextWriter writer;
    int memfd = -1;
};

HistoryFile& history_file()
{
    static HistoryFile* file = [] {
        auto* made = new HistoryFile;
        made->memfd = memfd_create("history", MFD_CLOEXEC);
        if (made->memfd < 0)
            std::abort();
        return made;
    }();
    return *file;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "article scan: %s\n", what);
    std::abort();
}

DosTextWriter& open_history()
{
    HistoryFile& file = history_file();
    // The duplicate shares the file offset, which must go back to 0 too.
    if (ftruncate(file.memfd, 0) != 0 || lseek(file.memfd, 0, SEEK_SET) != 0)
        fail("cannot empty the memory file");
    new (&file.writer) DosTextWriter;
    file.writer.file.fd = dup(file.memfd);
    return file.writer;
}

std::string close_history(DosTextWriter& writer)
{
    if (dos_writer_close(writer) != 0)
        fail("the history could not be written");
    int memfd = history_file().memfd;
    struct stat st;
    if (fstat(memfd, &st) != 0)
        fail("cannot stat the memory file");
    std::string history(static_cast<std::size_t>(st.st_size), '\0');
    if (pread(memfd, history.data(), history.size(), 0) != static_cast<ssize_t>(history.size()))
        fail("cannot read the memory file back");
    return history;
}

// Where the blocks end: after the sizes given, in turn (none means one
// block), and besides, as `cuts` says, right after every line feed (so that
// a line feed ends one block and the next line's first byte starts the
// next), right before every line feed, or right after every CR: the points
// where a search over one block must hand over to the next.
enum class Cuts { sizes_only, after_line_feed, before_line_feed, after_cr, count };

std::vector<std::size_t> block_ends(std::string_view article, const std::vector<std::size_t>& sizes, Cuts cuts,
                                    std::size_t readable)
{
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    for (std::size_t i = 0; at < readable; ++i) {
        std::size_t size = sizes.empty() ? readable : sizes[i % sizes.size()];
        std::size_t end = std::min(at + size, readable);
        for (std::size_t q = at; q < end; ++q) {
            bool cut = (cuts == Cuts::after_line_feed && article[q] == '\n') ||
                       (cuts == Cuts::before_line_feed && q + 1 < readable && article[q + 1] == '\n') ||
                       (cuts == Cuts::after_cr && article[q] == '\r');
            if (cut && q + 1 < end)
                ends.push_back(q + 1);
        }
        ends.push_back(end);
        at = end;
    }
    return ends;
}

// Scans the article as read in blocks ending at `ends`, with the searches
// given, the read failing once `readable` bytes have come. The history it
// should have added.
std::string scan_once(std::string_view article, const std::vector<std::size_t>& ends, std::size_t readable,
                      const LineSearch& search, DosTextWriter& history)
{
    ArticleScan scan;
    std::size_t at = 0;
    for (std::size_t end : ends) {
        std::size_t size = end - at;
        const char* block = article.data() + at;
        bool ended = scan_block_with(search, scan, block, size, history);
        if (ended != (std::memchr(block, dos_end_of_file, size) != nullptr)) {
            std::fprintf(stderr, "with the %s search:\n", search.name);
            fail("scan_block's end of article is not where the Ctrl-Z is");
        }
        if (ended) {
            scan_finish(scan, history);
            return reference_history(article);
        }
        at = end;
    }
    if (readable == article.size()) {
        scan_finish(scan, history);
        return reference_history(article);
    }
    scan_abandon(scan, history);
    std::size_t line_feed = article.substr(0, readable).rfind('\n');
    return line_feed == std::string_view::npos ? std::string() : reference_history(article.substr(0, line_feed + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // From the end of the input: the block sizes, whether there is a filler
    // and how far it stops short of the end of the writer's buffer, the
    // number of rounds, for each round, in turn, whether and where its read
    // fails, and where blocks end besides. The article is the rest. Every
    // search that this processor can run reads it.
    FuzzedDataProvider provider(data, size);
    std::vector<std::size_t> sizes(provider.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (std::size_t& block : sizes)
        block = provider.ConsumeIntegralInRange<std::size_t>(1, 160);
    // A filler that takes the writer near the end of its buffer costs a
    // copy of it every time: only half the inputs have one.
    std::size_t filler = 0;
    if (provider.ConsumeBool())
        filler = DosTextWriter::capacity - provider.ConsumeIntegralInRange<std::size_t>(0, 4096);
    int rounds = provider.ConsumeIntegralInRange<int>(1, 4);
    std::vector<std::uint16_t> failures(provider.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (std::uint16_t& failure : failures)
        failure = provider.ConsumeIntegral<std::uint16_t>();
    const Cuts cuts = static_cast<Cuts>(provider.ConsumeIntegralInRange<int>(0, static_cast<int>(Cuts::count) - 1));
    std::string article = provider.ConsumeRemainingBytesAsString();

    for (const LineSearch* search : line_searches()) {
        DosTextWriter& history = open_history();
        std::string expected;
        if (filler > 0) {
            const std::string line(filler, 'f');
            dos_writer_put(history, line.data(), line.size());
            dos_writer_end_line(history);
            expected = line + "\r\n";
        }
        for (int round = 0; round < rounds; ++round) {
            std::size_t readable = article.size();
            if (!failures.empty()) {
                std::uint16_t failure = failures[static_cast<std::size_t>(round) % failures.size()];
                if (failure % 2 == 0)
                    readable = (failure / 2) % (article.size() + 1);
            }
            expected += scan_once(article, block_ends(article, sizes, cuts, readable), readable, *search, history);
        }
        if (close_history(history) != expected) {
            std::fprintf(stderr, "with the %s search:\n", search->name);
            fail("the history differs from the line-by-line reading");
        }
    }
    return 0;
}
