#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "artindex_tree.h"
#include "process.h"

// The rebuild against what only POSIX has: symbolic links, a file-size
// limit, permission bits, and trees built by relative steps.

namespace {

struct ArtindexPosix : ArtindexTree {};

// Puts the tool before args, run as a user other than root when the tests
// run as root (permission bits do not stop root), and gives that user what
// it must write. The tool is run from a copy in dir: the build may lie in
// a directory that only its owner can enter.
void as_another_user(const TempDir& dir, std::vector<std::string>& args, const std::vector<std::string>& owned)
{
    std::string tool = tool_path("artindex");
    if (geteuid() == 0) {
        std::string copy = dir / ".tool/artindex";
        std::filesystem::create_directories(dir / ".tool");
        std::filesystem::copy_file(tool, copy, std::filesystem::copy_options::overwrite_existing);
        chmod((dir / ".tool").c_str(), 0755);
        chmod(copy.c_str(), 0755);
        tool = copy;
    }
    args.insert(args.begin(), tool);
    unsigned user = run_unprivileged(args, dir);
    for (const std::string& path : owned)
        EXPECT_EQ(chown(path.c_str(), user, user), 0) << path;
}

// A limit on the size of files makes the write fail (the signal it raises
// is ignored): reported, the lock released, never a history taken for
// whole, and what was written cut back to whole lines. The history is
// longer than the writer's buffer, so that a write succeeds before one
// fails.
TEST_F(ArtindexPosix, FileSizeLimitIsAWriteFailure)
{
    std::string article;
    for (int i = 0; i < 5000; ++i)
        article += "Message-ID: <" + std::to_string(i) + "@padding.example>\n";
    write_file(spool + "/a.txt", article);
    std::string command = shell_quote(tool_path("artindex")) + " " + shell_quote(spool) + " " + shell_quote(news);
    ASSERT_EQ(run_shell(command).status, 0);
    const std::string full = read_file(history);
    ASSERT_GT(full.size(), 100u * 1024);
    for (long bytes : {0L, 512L, 2048L, 100L * 1024}) {
        SCOPED_TRACE("limit " + std::to_string(bytes));
        if (bytes < 512 && !tool_starts_under_a_tiny_file_size_limit())
            continue;
        write_file(history, "old\r\n");
        ProcessResult r = run_shell("exec " + file_size_limit(bytes) + command);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "ARTINDEX: Could not write history file '" + news + "/history'\n");
        EXPECT_FALSE(exists(lock));
        std::string got = read_file(history);
        EXPECT_LE(got.size(), static_cast<std::size_t>(bytes));
        EXPECT_EQ(full.compare(0, got.size(), got), 0) << "no prefix of the full history";
        EXPECT_TRUE(got.empty() || got.ends_with("\r\n")) << "a line cut short";
    }
}

const std::string refused = "ARTINDEX: Could not open spool directory '@'\n";
const std::vector<std::string> alone{"history"};

std::vector<SpoolCase> link_cases()
{
    return {
        {"dangling link",
         [](const TempDir& dir) {
             symlink("gone", (dir / "link").c_str());
             return dir / "link";
         },
         false, 3, refused, "old\r\n", alone},
        {"link to a spool",
         [](const TempDir& dir) {
             write_file(dir / "real/a.txt", "Message-ID: <a>\n");
             symlink("real", (dir / "link").c_str());
             return dir / "link";
         },
         false, 0, "", "<a>\r\n", alone},
        // Nothing is written through a link: the file it names keeps its bytes.
        {"history a link to a file outside",
         [](const TempDir& dir) {
             write_file(dir / "spool/a.txt", "Message-ID: <a>\n");
             write_file(dir / "outside", "outside\n");
             std::filesystem::remove(dir / "news/history");
             symlink("../outside", (dir / "news/history").c_str());
             return dir / "spool";
         },
         false, 3, "ARTINDEX: Could not open history file '#/history'\n", "outside\n", alone},
    };
}

// Run as another user, so that permission bits count.
std::vector<SpoolCase> permission_cases()
{
    return {
        {"spool at mode 000",
         [](const TempDir& dir) {
             write_file(dir / "spool/a.txt", "Message-ID: <a>\n");
             chmod((dir / "spool").c_str(), 0);
             return dir / "spool";
         },
         false, 3, refused, "old\r\n", alone},
        // Readable but not searchable: it opens, and nothing in it can be reached.
        {"spool at mode 0644",
         [](const TempDir& dir) {
             write_file(dir / "spool/a.txt", "Message-ID: <a>\n");
             write_file(dir / "spool/g/b.txt", "Message-ID: <b>\n");
             chmod((dir / "spool").c_str(), 0644);
             return dir / "spool";
         },
         false, 3, refused, "old\r\n", alone},
        {"spool at mode 0311",
         [](const TempDir& dir) {
             write_file(dir / "spool/a.txt", "Message-ID: <a>\n");
             chmod((dir / "spool").c_str(), 0311);
             return dir / "spool";
         },
         false, 3, refused, "old\r\n", alone},
        {"group directory at mode 000",
         [](const TempDir& dir) {
             write_file(dir / "spool/a.txt", "Message-ID: <a>\n");
             write_file(dir / "spool/g/b.txt", "Message-ID: <b>\n");
             write_file(dir / "spool/h/c.txt", "Message-ID: <c>\n");
             chmod((dir / "spool/g").c_str(), 0);
             return dir / "spool";
         },
         false, 0, "ARTINDEX: Could not open '@/g'\n", "<a>\r\n<c>\r\n", alone},
    };
}

void put_as_another_user(const TempDir& dir, const std::string& news, std::vector<std::string>& args)
{
    as_another_user(dir, args, {news, news + "/history"});
}

TEST_F(ArtindexPosix, OnlyASpoolDirectoryThatOpensLetsTheHistoryBeEmptied)
{
    expect_spool_cases(link_cases());
    expect_spool_cases(permission_cases(), put_as_another_user);
}

TEST_F(ArtindexPosix, ArticlesThatCannotBeReadAreReportedAndTheRunGoesOn)
{
    write_file(spool + "/a.txt", "Message-ID: <a>\n");
    write_file(spool + "/closed/b.txt", "Message-ID: <b>\n");
    write_file(spool + "/open/c.txt", "Message-ID: <c>\n");
    chmod((spool + "/a.txt").c_str(), 0);
    chmod((spool + "/closed").c_str(), 0);
    std::vector<std::string> argv{spool, news};
    as_another_user(dir, argv, {news});
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "ARTINDEX: Could not open '" + spool + "/a.txt'\nARTINDEX: Could not open '" + spool + "/closed'\n");
    EXPECT_EQ(read_file(history), "<c>\r\n");
    EXPECT_FALSE(exists(lock));
}

TEST_F(ArtindexPosix, TreeDeeperThanAPathMayBeLong)
{
    // Built by relative steps: no single path could name the bottom.
    std::string name(200, 'n');
    int fd = open(spool.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < 30; ++level) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    int article = openat(fd, "a.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(article, "Message-ID: <bottom>\n", 21), 21);
    close(article);
    close(fd);
    ProcessResult r = artindex({spool, news});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(history), "<bottom>\r\n");
}

}  // namespace
