#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include "dir_search.h"
#include "dos_text.h"
#include "file_io.h"
#include "process.h"

// Opening a file for writing against what only POSIX has: links, FIFOs,
// devices and a limit on the size of files; where reading a file ends.

namespace {

TEST(OutputCreate, OnlyARegularFileIsOpenedAndNothingThroughALink)
{
    TempDir dir;
    std::string outside = dir / "outside";
    write_file(outside, "keep\n");
    make_dirs(dir / "directory");
    ASSERT_EQ(symlink(outside.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("made", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    // A reader that never reads: a writer that waited for it would wait for ever.
    int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const std::string& path :
         {dir / "link", dir / "dangling", dir / "fifo", dir / "directory", std::string("/dev/null")}) {
        OutputFile file;
        EXPECT_EQ(output_create(path.c_str(), &file), -1) << path;
    }
    close(reader);
    EXPECT_EQ(read_file(outside), "keep\n");
    EXPECT_FALSE(exists(dir / "made"));

    // A regular file is emptied only once it is known to be one.
    write_file(dir / "history", "old\n");
    OutputFile file;
    ASSERT_EQ(output_create((dir / "history").c_str(), &file), 0);
    EXPECT_EQ(output_write(file, "new\n", 4), 0);
    EXPECT_EQ(output_close(file), 0);
    EXPECT_EQ(read_file(dir / "history"), "new\n");

    // A hard link is the file itself under another name: it is written.
    ASSERT_EQ(link((dir / "history").c_str(), (dir / "second name").c_str()), 0);
    ASSERT_EQ(output_create((dir / "history").c_str(), &file), 0);
    EXPECT_EQ(output_write(file, "again\n", 6), 0);
    EXPECT_EQ(output_close(file), 0);
    EXPECT_EQ(read_file(dir / "second name"), "again\n");
}

// Whatever of that name is no regular file is refused without being opened:
// opening a device can act on it. A watch on each entry tells whether
// anything opened it.
TEST(OutputCreate, AnythingButARegularFileIsRefusedUnopened)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    make_dirs(dir / "directory");
    std::vector<std::string> paths{dir / "fifo", dir / "directory"};
    // A device of one's own takes root (a watch on a shared one would see
    // others open it).
    if (mknod((dir / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        paths.push_back(dir / "device");
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const std::string& path : paths) {
        ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0) << path;
        OutputFile file;
        EXPECT_EQ(output_create(path.c_str(), &file), -1) << path;
        char events[4096];
        EXPECT_EQ(read(watch, events, sizeof events), -1) << path << " was opened";
    }
    close(watch);
    close(reader);
}

// A limit on the size of files, in this process for the length of a test,
// with the signal it raises ignored as the tools ignore it.
struct FileSizeLimit {
    struct rlimit saved {};
    void (*saved_action)(int) = SIG_DFL;
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        saved_action = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, saved_action);
    }
};

// Where the directory's file system reads short only at a file's end, a
// short read that ends off a page boundary is the end: the read that would
// give 0 is not made. One that ends on a boundary may be a disk error part
// way, which the next read gives: it is made. Elsewhere every file is read
// until a read gives 0. Whether a call was made shows by putting a pipe
// behind the descriptor after the reads that take the whole file, which
// pread refuses.
TEST(InputRead, AShortReadOffAPageBoundaryEndsTheFileWhereTheFileSystemSaysSo)
{
    struct Case {
        std::size_t size;
        std::size_t block;
        bool asks_again;  // where the file system reads short only at the end
    } cases[] = {
        {5000, 128 * 1024, false},    // one short read
        {200000, 128 * 1024, false},  // a whole block, then a short read
        {2500, 1000, false},          // whole blocks of an odd size, then a short read
        {8192, 128 * 1024, true},     // short, but on a page boundary
        {4096, 1000, true},           // whole blocks, then a short read that ends on one
        {3000, 1000, true},           // whole blocks to the end: not short
    };
    TempDir dir;
    DirHandle handle;
    ASSERT_EQ(dir_open(dir.path().c_str(), &handle), 0);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    for (bool short_read_is_end : {true, false}) {
        handle.short_read_is_end = short_read_is_end;
        for (const Case& c : cases) {
            std::string name = std::to_string(c.size) + " in " + std::to_string(c.block);
            SCOPED_TRACE(name + (short_read_is_end ? ", short read is the end" : ", read to 0"));
            std::string bytes(c.size, 'x');
            write_file(dir / name, bytes);
            InputFile file;
            ASSERT_EQ(input_open_in(handle, name.c_str(), &file), 0);
            std::vector<char> block(c.block);
            std::string got;
            while (got.size() < c.size) {
                long n = input_read(file, block.data(), block.size());
                ASSERT_GT(n, 0);
                got.append(block.data(), static_cast<std::size_t>(n));
            }
            EXPECT_EQ(got, bytes);
            ASSERT_EQ(dup2(pipe_ends[0], file.fd), file.fd);
            long last = input_read(file, block.data(), block.size());
            EXPECT_EQ(last != 0, c.asks_again || !short_read_is_end);
            input_close(file);
        }
    }
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    dir_close(handle);
}

// Which file systems read short only at a file's end: those that read
// through the page cache, as tmpfs does, and not /proc, whose files come in
// pieces of their own.
TEST(DirOpen, KnowsWhetherItsFileSystemReadsShortOnlyAtTheEnd)
{
    DirHandle proc;
    ASSERT_EQ(dir_open("/proc/self", &proc), 0);
    EXPECT_FALSE(proc.short_read_is_end);
    DirHandle copy;
    ASSERT_EQ(dir_duplicate(proc, &copy), 0);
    EXPECT_FALSE(copy.short_read_is_end);
    dir_close(copy);
    dir_close(proc);
    struct statfs fs;
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    DirHandle shm;
    ASSERT_EQ(dir_open("/dev/shm", &shm), 0);
    EXPECT_TRUE(shm.short_read_is_end);
    ASSERT_EQ(dir_duplicate(shm, &copy), 0);
    EXPECT_TRUE(copy.short_read_is_end);
    dir_close(copy);
    dir_close(shm);
}

// The first buffer goes out whole, ending part way through a line; the
// second stops at the limit. What is left is the whole lines of the first.
TEST(DosText, WriterReportsAWritePastTheFileSizeLimitAndKeepsWholeLines)
{
    TempDir dir;
    auto writer = std::make_unique<DosTextWriter>();
    ASSERT_EQ(output_create((dir / "out").c_str(), &writer->file), 0);
    const std::string line(100, 'x');
    const std::size_t line_size = line.size() + 2;
    {
        FileSizeLimit limit(DosTextWriter::capacity + DosTextWriter::capacity / 2);
        for (int i = 0; i < 1500; ++i) {
            dos_writer_put(*writer, line.data(), line.size());
            dos_writer_end_line(*writer);
        }
        EXPECT_EQ(dos_writer_close(*writer), -1);
    }
    std::string got = read_file(dir / "out");
    EXPECT_EQ(got.size(), DosTextWriter::capacity / line_size * line_size);
    EXPECT_TRUE(got.ends_with(line + "\r\n"));
}

}  // namespace
