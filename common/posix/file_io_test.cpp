#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos_text.h"
#include "file_io.h"
#include "process.h"

// Opening a file for writing against what only POSIX has: links, FIFOs,
// devices and a limit on the size of files.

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

TEST(DosText, WriterReportsAWritePastTheFileSizeLimit)
{
    TempDir dir;
    auto writer = std::make_unique<DosTextWriter>();
    ASSERT_EQ(output_create((dir / "out").c_str(), &writer->file), 0);
    {
        FileSizeLimit limit(1000);
        std::string line(100, 'x');
        for (int i = 0; i < 20; ++i) {
            dos_writer_put(*writer, line.data(), line.size());
            dos_writer_end_line(*writer);
        }
        EXPECT_EQ(dos_writer_close(*writer), -1);
    }
    EXPECT_EQ(read_file(dir / "out").size(), 1000u);
}

}  // namespace
