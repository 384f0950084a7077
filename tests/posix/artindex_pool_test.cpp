// The reading threads change nothing: random spools rebuilt with every
// article read in turn and with several numbers of threads give the same
// history, the same messages in the same order and the same status.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "artindex_pool.h"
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

// The first processor this process may run on, for taskset: artindex then
// takes the form for one processor, hint threads and no reader.
std::string one_processor()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                return std::to_string(cpu);
    return "0";
}

// A control group with a CPU quota of one processor, which artindex counts
// as one processor (and in which its threads never poll), for as long as the
// object lives; none where this machine lets none be made (not root, no cpu
// controller). `user` may then move itself into it.
class QuotaGroup {
public:
    explicit QuotaGroup(unsigned user)
    {
        std::string name = "/spool-tools-test-quota-" + std::to_string(getpid());
        // Where the cpu controller is not mounted, the directories below are
        // of another file system, where a directory made is no group.
        bool unified = access("/sys/fs/cgroup/cgroup.subtree_control", F_OK) == 0 &&
                       read_file("/sys/fs/cgroup/cgroup.subtree_control").find("cpu") != std::string::npos;
        bool older = access("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", F_OK) == 0;
        if ((unified && make("/sys/fs/cgroup" + name, {{"cpu.max", "100000 100000"}})) ||
            (older && make("/sys/fs/cgroup/cpu" + name, {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "100000"}})))
            if (chown((path_ + "/cgroup.procs").c_str(), user, user) != 0) {
                rmdir(path_.c_str());
                path_.clear();
            }
    }
    ~QuotaGroup()
    {
        if (!path_.empty())
            rmdir(path_.c_str());
    }
    QuotaGroup(const QuotaGroup&) = delete;
    QuotaGroup& operator=(const QuotaGroup&) = delete;

    bool made() const { return !path_.empty(); }
    // Runs what follows it in the group.
    std::vector<std::string> prefix() const
    {
        return {"sh", "-c", "echo $$ > " + shell_quote(path_ + "/cgroup.procs") + " && exec \"$@\"", "sh"};
    }

private:
    bool make(const std::string& path, const std::vector<std::pair<std::string, std::string>>& settings)
    {
        if (mkdir(path.c_str(), 0755) != 0)
            return false;
        for (const auto& [file, value] : settings) {
            FILE* out = std::fopen((path + "/" + file).c_str(), "w");
            bool set = out != nullptr && std::fputs(value.c_str(), out) >= 0;
            if (out != nullptr && std::fclose(out) != 0)
                set = false;
            if (!set) {
                rmdir(path.c_str());
                return false;
            }
        }
        path_ = path;
        return true;
    }

    std::string path_;
};

struct ArtindexPool : ::testing::Test {
    TempDir dir;
    std::string spool = dir / "spool";
    QuotaGroup quota{geteuid() == 0 ? 65534u : geteuid()};

    Rebuilt rebuild(const std::vector<std::string>& program, const std::string& name)
    {
        std::string news = dir / name;
        make_dirs(news);
        // The change of user comes just before the tool: a program put
        // before it (taskset, the quota's shell) could not start it as that
        // user from a checkout only its owner may enter.
        auto at = std::find_if(program.begin(), program.end(), [](const std::string& word) {
            return word == tool_path("artindex") || word == tool_path("artindex_workers");
        });
        std::vector<std::string> argv(program.begin(), at);
        std::vector<std::string> tool(at, program.end());
        tool.push_back(spool);
        tool.push_back(news);
        unsigned user = run_unprivileged(tool, dir);
        argv.insert(argv.end(), tool.begin(), tool.end());
        EXPECT_EQ(chown(news.c_str(), user, user), 0);
        Rebuilt r{run_process(argv), read_file(news + "/history")};
        return r;
    }

    // Rebuilds the spool read in turn and with threads, and compares: the
    // numbers of readers, the hint threads alone (the form for one
    // processor), artindex on one processor and under a quota of one.
    void expect_same_rebuilds()
    {
        Rebuilt in_turn = rebuild({tool_path("artindex_workers"), "0"}, "news-in-turn");
        EXPECT_EQ(in_turn.result.status, 0);
        std::vector<std::pair<std::vector<std::string>, std::string>> pooled{
            {{tool_path("artindex")}, "news-default"},
            {{tool_path("artindex_workers"), "1"}, "news-1"},
            {{tool_path("artindex_workers"), "3"}, "news-3"},
            {{tool_path("artindex_workers"), "16"}, "news-16"},  // more than are started unasked
            {{tool_path("artindex_workers"), "hints"}, "news-hints"},
            {{tool_path("artindex_workers"), "hints-always"}, "news-hints-always"},  // as on a cold cache
            {{"taskset", "-c", one_processor(), tool_path("artindex")}, "news-one-processor"},
        };
        if (quota.made()) {
            std::vector<std::string> in_group = quota.prefix();
            in_group.push_back(tool_path("artindex"));
            pooled.emplace_back(in_group, "news-quota");
        }
        for (const auto& [program, name] : pooled) {
            SCOPED_TRACE(name);
            expect_same_as_in_turn(rebuild(program, name), in_turn);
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

// Spools whose history lines are long, with results around each size where
// a reading thread hands its lines back another way.
TEST_F(ArtindexPool, LongIdsDigestsAndResultsAroundEveryLimit)
{
    write_long_ids_spool(spool);
    expect_same_rebuilds();
}

// A tree deeper than the descriptor limit, rebuilt under `ulimit -n 64` by a
// caller that leaves 0 to 40 descriptors open: the walk and the threads
// share out what is really left, so every run reads the whole tree, and
// the threads change nothing, however many descriptors the caller took.
TEST_F(ArtindexPool, DeepTreeWhateverDescriptorsTheCallerLeavesOpen)
{
    std::string expected;
    std::string chain = spool;
    for (int level = 0; level < 61; ++level) {
        chain += "/d";
        write_file(chain + "/a.txt", "Message-ID: <level" + std::to_string(level) + ">\n");
        write_file(chain + "/side/t.txt", "Message-ID: <side" + std::to_string(level) + ">\n");
    }
    // Descriptors 3 and up opened by the caller, then the limit, then the tool.
    const std::string script = "i=3; while [ $i -lt $((3 + $1)) ]; do eval \"exec $i</dev/null\"; i=$((i + 1)); done; " +
                               descriptor_limit(64) + " && shift && exec \"$@\"";
    auto rebuild_with = [&](int inherited, const std::vector<std::string>& program, const std::string& name) {
        std::string news = dir / name;
        make_dirs(news);
        std::vector<std::string> argv{"bash", "-c", script, "bash", std::to_string(inherited)};
        argv.insert(argv.end(), program.begin(), program.end());
        argv.push_back(spool);
        argv.push_back(news);
        return Rebuilt{run_process(argv), read_file(news + "/history")};
    };
    for (int inherited = 0; inherited <= 40; ++inherited) {
        SCOPED_TRACE(std::to_string(inherited) + " descriptors inherited");
        Rebuilt in_turn = rebuild_with(inherited, {tool_path("artindex_workers"), "0"}, "in-turn");
        EXPECT_EQ(in_turn.result.status, 0);
        EXPECT_EQ(in_turn.result.out, "");
        EXPECT_EQ(std::count(in_turn.history.begin(), in_turn.history.end(), '\n'), 2 * 61);
        for (const auto& [program, name] : std::vector<std::pair<std::vector<std::string>, std::string>>{
                 {{tool_path("artindex")}, "default"},
                 {{tool_path("artindex_workers"), "16"}, "16"},
                 {{tool_path("artindex_workers"), "hints-always"}, "hints-always"}}) {
            SCOPED_TRACE(name);
            expect_same_as_in_turn(rebuild_with(inherited, program, name), in_turn);
        }
    }
}

}  // namespace
