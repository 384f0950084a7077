// Writes a deterministic, realistic news spool: nested group directories,
// articles of a few KB with a heavy tail, CR LF and LF files, and optionally
// lock files scattered among them. Or a spool of articles of one size and
// shape, to compare the shapes with each other.
//
//   gen_spool DIR ARTICLES [LOCKS]     the whole spool
//   gen_spool DIR ARTICLES LOCKS locks only the lock files (to restore them)
//   gen_spool --ids long|digests DIR ARTICLES
//       the whole spool without lock files, but every Message-ID 250 octets
//       long (long), or one article in ten a digest of 8 to 40 articles,
//       each with its own Message-ID line (digests)
//   gen_spool --shape SHAPE DIR ARTICLES BYTES
//       ARTICLES articles of BYTES bytes each in one directory, their bodies
//       plain text lines (plain), one line dense with colons, as a JSON
//       document on one line is (colons), or lines of 256 KB (long-lines)

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Rng {
    std::uint64_t state;
    std::uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

const char* const words[] = {"spool", "news", "article", "history", "the",  "of",   "and",  "a",
                             "to",    "in",   "is",      "that",    "for",  "it",   "with", "as",
                             "group", "post", "reply",   "thread",  "disk", "lock", "batch", "feed"};

void make_dirs(const std::string& path)
{
    std::string partial;
    for (std::size_t at = 0; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            partial = path.substr(0, at);
            if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                std::perror(partial.c_str());
                std::exit(1);
            }
        }
    }
}

void write_all(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

std::vector<std::string> make_groups(Rng& rng)
{
    // About 800 directories: hierarchies, then groups, some with sub-groups.
    const char* const tops[] = {"comp", "rec", "sci", "news", "alt", "misc", "soc", "talk"};
    std::vector<std::string> groups;
    for (const char* top : tops) {
        for (int second = 0; second < 12; ++second) {
            std::string mid = std::string(top) + "/" + words[rng.next() % 24] + std::to_string(second);
            for (int third = 0; third < 7; ++third) {
                std::string group = mid + "/" + words[rng.next() % 24] + std::to_string(third);
                groups.push_back(group);
                if (rng.next() % 4 == 0)
                    groups.push_back(group + "/" + words[rng.next() % 24]);
            }
        }
    }
    return groups;
}

std::size_t article_size(Rng& rng)
{
    // Log-normal around 3 KB, with a Pareto tail of large posts.
    double u1 = rng.unit() + 1e-12, u2 = rng.unit();
    double normal = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    double size = 3000.0 * std::exp(0.6 * normal);
    if (rng.next() % 100 == 0)
        size = 20000.0 / std::pow(rng.unit() + 1e-6, 0.7);
    if (size > 4e6)
        size = 4e6;
    return static_cast<std::size_t>(size);
}

enum class Ids { plain, long_ids, digests };
Ids id_style = Ids::plain;

// "<number.random@news.example>", or one of 250 octets.
std::string message_id(Rng& rng, std::size_t number)
{
    std::string id = "<" + std::to_string(number) + "." + std::to_string(rng.next() % 1000000) + "@news.example>";
    if (id_style == Ids::long_ids)
        id.insert(1, std::string(250 - id.size() - 1, 'x') + ".");
    return id;
}

// The embedded articles of a digest, each a header with its Message-ID and
// a few lines.
std::string digest_body(Rng& rng, std::size_t number, const char* eol)
{
    std::string text;
    int parts = 8 + static_cast<int>(rng.next() % 33);
    for (int part = 0; part < parts; ++part) {
        text += "------------------------------"; text += eol; text += eol;
        text += "From: user" + std::to_string(rng.next() % 5000) + "@example.org"; text += eol;
        text += "Subject: part " + std::to_string(part); text += eol;
        text += "Message-ID: <" + std::to_string(number) + "." + std::to_string(part) + "@digest.example>"; text += eol;
        text += eol;
        for (int line = 0; line < 3; ++line) {
            text += std::string(words[rng.next() % 24]) + " " + words[rng.next() % 24] + " " + words[rng.next() % 24];
            text += eol;
        }
    }
    return text;
}

std::string article(Rng& rng, std::size_t number, const std::string& group)
{
    const char* eol = rng.next() % 3 == 0 ? "\n" : "\r\n";
    std::string text;
    text += "Path: news.example!feed!not-for-mail"; text += eol;
    text += "From: user" + std::to_string(rng.next() % 5000) + "@example.org"; text += eol;
    text += "Newsgroups: " + group; text += eol;
    text += "Subject: about " + std::string(words[rng.next() % 24]) + " " + words[rng.next() % 24]; text += eol;
    text += "Date: Sun, 20 Dec 2026 04:00:00 +0000"; text += eol;
    text += rng.next() % 5 == 0 ? "Message-Id: " : "Message-ID: ";
    text += message_id(rng, number);
    text += eol;
    if (rng.next() % 2 == 0) {
        text += "References: <" + std::to_string(number / 2) + "@news.example>"; text += eol;
    }
    text += "Lines: 42"; text += eol;
    text += eol;
    if (id_style == Ids::digests && number % 10 == 0)
        text += digest_body(rng, number, eol);
    std::size_t size = article_size(rng);
    while (text.size() < size) {
        std::size_t line_len = 20 + rng.next() % 60;
        std::string line;
        if (rng.next() % 50 == 0)
            line = "> ";
        while (line.size() < line_len) {
            line += words[rng.next() % 24];
            line += ' ';
        }
        text += line;
        text += eol;
    }
    return text;
}

// The header of an article and a body of the given shape, size bytes in all.
std::string shaped_article(Rng& rng, std::size_t number, const std::string& shape, std::size_t size)
{
    std::string text = "Path: news.example!not-for-mail\r\nNewsgroups: bench.shapes\r\nMessage-ID: <" +
                       std::to_string(number) + "@news.example>\r\nSubject: a " + shape + " article\r\n\r\n";
    if (shape == "plain") {
        while (text.size() < size) {
            std::string line;
            while (line.size() < 20 + rng.next() % 60) {
                line += words[rng.next() % 24];
                line += ' ';
            }
            text += line + "\r\n";
        }
    } else if (shape == "colons") {
        text += "{";
        while (text.size() < size) {
            text += '"';
            text += words[rng.next() % 24];
            text += "\":\"a:b\",";
        }
    } else {
        while (text.size() < size) {
            std::string line;
            while (line.size() < 256 * 1024) {
                line += words[rng.next() % 24];
                line += ' ';
            }
            text += line + "\r\n";
        }
    }
    text.resize(size);
    return text;
}

int write_shapes(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: gen_spool --shape plain|colons|long-lines DIR ARTICLES BYTES\n");
        return 2;
    }
    std::string shape = argv[2];
    std::string top = argv[3];
    long articles = std::atol(argv[4]);
    std::size_t size = static_cast<std::size_t>(std::atol(argv[5]));
    Rng rng{0x9e3779b97f4a7c15ULL};
    make_dirs(top + "/bench/shapes");
    for (long i = 0; i < articles; ++i) {
        std::string path = top + "/bench/shapes/" + std::to_string(i + 1) + ".txt";
        write_all(path, shaped_article(rng, static_cast<std::size_t>(i), shape, size));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--shape") == 0)
        return write_shapes(argc, argv);
    if (argc == 5 && std::strcmp(argv[1], "--ids") == 0) {
        id_style = std::strcmp(argv[2], "long") == 0 ? Ids::long_ids : Ids::digests;
        argv += 2;
        argc = 3;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: gen_spool DIR ARTICLES [LOCKS [locks]]\n");
        return 2;
    }
    std::string top = argv[1];
    long articles = std::atol(argv[2]);
    long locks = argc > 3 ? std::atol(argv[3]) : 0;
    bool locks_only = argc > 4 && std::strcmp(argv[4], "locks") == 0;
    Rng rng{0x9e3779b97f4a7c15ULL};
    std::vector<std::string> groups = make_groups(rng);
    if (!locks_only) {
        for (const std::string& g : groups)
            make_dirs(top + "/" + g);
        for (long i = 0; i < articles; ++i) {
            // Busy groups hold most articles.
            std::size_t g = static_cast<std::size_t>(std::pow(rng.unit(), 2.0) * static_cast<double>(groups.size()));
            std::string name = std::to_string(i + 1) + (rng.next() % 40 == 0 ? ".TXT" : ".txt");
            write_all(top + "/" + groups[g] + "/" + name, article(rng, static_cast<std::size_t>(i), groups[g]));
        }
    }
    Rng lock_rng{0x2545f4914f6cdd1dULL};
    for (long i = 0; i < locks; ++i) {
        const std::string& g = groups[lock_rng.next() % groups.size()];
        std::string name = (lock_rng.next() % 10 == 0 ? "BATCH" : "batch") + std::to_string(i) +
                           (lock_rng.next() % 8 == 0 ? ".LCK" : ".lck");
        write_all(top + "/" + g + "/" + name, "");
    }
    return 0;
}
