// The reading threads change nothing: random spools rebuilt with every
// article read in turn and with several numbers of threads give the same
// history, the same messages in the same order and the same status.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "process.h"

namespace {

std::string message_id_line(std::mt19937& rng, const std::string& value)
{
    static const char* const names[] = {"Message-ID:", "message-id:", "MESSAGE-ID:", "Message-Id:", "Mess\rage-ID:"};
    static const char* const gaps[] = {" ", "", "\t", "  \t ", " \r"};
    return std::string(names[rng() % 5]) + gaps[rng() % 5] + value;
}

// An article of a random shape: no Message-ID line, one, several, very many,
// values long enough to fill a block or more, CR LF line ends, a Ctrl-Z, no
// line feed at the end.
std::string random_article(std::mt19937& rng, int number)
{
    std::string id = "<" + std::to_string(number) + "." + std::to_string(rng() % 100000) + "@example.org>";
    std::string eol = rng() % 3 == 0 ? "\r\n" : "\n";
    std::string text = "Path: news!x" + eol + "Subject: a: b: c" + eol + "X-Message-ID: <not-this>" + eol;
    switch (rng() % 10) {
    case 0:
        break;  // no Message-ID line at all
    case 1:
        // Lines of history beyond what a reader hands back without writing
        // the history itself.
        for (int i = 0; i < 3000; ++i)
            text += message_id_line(rng, "<many-" + std::to_string(i) + "-" + id.substr(1)) + eol;
        break;
    case 2:
        text += message_id_line(rng, "<long-" + std::string(200 + rng() % 400, 'v') + ">") + eol;
        break;
    case 3:
        // A value longer than a read block.
        text += message_id_line(rng, "<huge-" + std::string(130000 + rng() % 80000, 'h') + ">") + eol;
        break;
    case 4:
        text += message_id_line(rng, id) + eol + "Message-ID: <second" + id.substr(1) + eol;
        break;
    case 5:
        text += message_id_line(rng, id) + eol + "\x1a" + "Message-ID: <after-the-end>" + eol;
        break;
    default:
        text += message_id_line(rng, id) + eol;
        break;
    }
    text += eol + "Body: with a colon" + eol;
    if (rng() % 4 == 0)
        text += std::string(rng() % 40000, 'b') + eol;
    if (rng() % 5 == 0)
        text += message_id_line(rng, "<last-" + id.substr(1));  // no line feed after it
    return text;
}

// A spool of nested groups, with articles the reader cannot open (no
// permission, a FIFO), files and links that are no articles, and
// directories that cannot be searched.
void random_spool(std::mt19937& rng, const std::string& dir, int depth, int* number)
{
    make_dirs(dir);
    int articles = static_cast<int>(rng() % 40);
    for (int i = 0; i < articles; ++i) {
        std::string path = dir + "/" + std::to_string(++*number) + ".txt";
        write_file(path, random_article(rng, *number));
        if (rng() % 25 == 0)
            chmod(path.c_str(), 0);
    }
    if (rng() % 6 == 0)
        mkfifo((dir + "/fifo.txt").c_str(), 0644);
    if (rng() % 6 == 0)
        write_file(dir + "/notes.doc", "Message-ID: <never>\n");
    if (rng() % 6 == 0)
        write_file(dir + "/.hidden.txt", "Message-ID: <never>\n");
    if (rng() % 6 == 0)
        symlink("1.txt", (dir + "/link.txt").c_str());
    int groups = depth < 4 ? static_cast<int>(rng() % 4) : 0;
    for (int g = 0; g < groups; ++g) {
        std::string sub = dir + "/g" + std::to_string(g);
        random_spool(rng, sub, depth + 1, number);
        if (rng() % 20 == 0)
            chmod(sub.c_str(), 0);
    }
}

struct Rebuilt {
    ProcessResult result;
    std::string history;
};

struct ArtindexPool : ::testing::Test {
    TempDir dir;
    std::string spool = dir / "spool";

    Rebuilt rebuild(const std::vector<std::string>& program, const std::string& name)
    {
        std::string news = dir / name;
        make_dirs(news);
        std::vector<std::string> argv = program;
        argv.push_back(spool);
        argv.push_back(news);
        unsigned user = run_unprivileged(argv, dir);
        EXPECT_EQ(chown(news.c_str(), user, user), 0);
        Rebuilt r{run_process(argv), read_file(news + "/history")};
        return r;
    }

    // Rebuilds the spool read in turn and with threads, and compares.
    void expect_same_rebuilds()
    {
        Rebuilt in_turn = rebuild({tool_path("artindex_workers"), "0"}, "news-in-turn");
        EXPECT_EQ(in_turn.result.status, 0);
        const std::vector<std::pair<std::vector<std::string>, std::string>> pooled{
            {{tool_path("artindex")}, "news-default"},
            {{tool_path("artindex_workers"), "1"}, "news-1"},
            {{tool_path("artindex_workers"), "3"}, "news-3"},
            {{tool_path("artindex_workers"), "8"}, "news-8"},
        };
        for (const auto& [program, name] : pooled) {
            SCOPED_TRACE(name);
            Rebuilt r = rebuild(program, name);
            EXPECT_EQ(r.result.status, in_turn.result.status);
            EXPECT_EQ(r.result.out, in_turn.result.out);
            EXPECT_TRUE(r.history == in_turn.history)
                << r.history.size() << " history bytes where reading in turn gave " << in_turn.history.size();
        }
    }
};

TEST_F(ArtindexPool, RandomSpoolsGiveTheSameHistoryAndMessages)
{
    for (unsigned seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        int number = 0;
        random_spool(rng, spool, 0, &number);
        expect_same_rebuilds();
        run_shell("chmod -R u+rwx " + shell_quote(spool) + " && rm -rf " + shell_quote(spool));
    }
}

// More articles than are ever in flight at once, with long paths, so that
// the threads' window and the room for the paths come round several times.
TEST_F(ArtindexPool, SpoolLargerThanWhatIsInFlight)
{
    std::mt19937 rng(99);
    std::string group = spool + "/" + std::string(120, 'g');
    for (int i = 0; i < 9000; ++i) {
        std::string sub = group + "/" + std::to_string(i % 3) + std::string(100, 's');
        std::string id = "<" + std::to_string(i) + "@x>";
        std::string text = i % 7 == 0 ? "Subject: none\n" : "Message-ID: " + id + "\n";
        write_file(sub + "/" + std::to_string(i) + std::string(80, 'n') + ".txt", text);
    }
    // A group below a group with articles of its own, and one below that.
    write_file(group + "/0" + std::string(100, 's') + "/sub/a.txt", "Message-ID: <below>\n");
    write_file(group + "/0" + std::string(100, 's') + "/sub/deeper/b.txt", "Message-ID: <deeper>\n");
    expect_same_rebuilds();
}

}  // namespace
