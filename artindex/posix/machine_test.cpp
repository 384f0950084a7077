// The platform layer of the reading threads, where its answers steer them.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "file_io.h"
#include "machine.h"
#include "process.h"

namespace {

// A file system that cannot say whether a file is in memory (tmpfs cannot)
// must not make every prefetch look like a miss: the hint threads would
// then open every article a second time for nothing.
TEST(ArtindexMachine, PrefetchWhereTheCacheCannotBeAskedCountsAsCached)
{
    char dir_path[] = "/dev/shm/artindex-prefetch-XXXXXX";
    if (mkdtemp(dir_path) == nullptr)
        GTEST_SKIP() << "no /dev/shm to write to";
    std::string file = std::string(dir_path) + "/1";
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("Message-ID: <a@b>\n\nbody\n", out);
    ASSERT_EQ(std::fclose(out), 0);
    DirHandle dir;
    ASSERT_EQ(dir_open(dir_path, &dir), 0);
    EXPECT_EQ(file_prefetch(dir, "1"), 1);
    EXPECT_EQ(file_prefetch(dir, "1"), 1);
    EXPECT_EQ(file_prefetch(dir, "missing"), -1);
    dir_close(dir);
    unlink(file.c_str());
    rmdir(dir_path);
}

// A file on the disk, written out and dropped from memory: 0 when it is
// (as far as the kernel lets a test make it so).
int evicted(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int dropped = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 ? 0 : -1;
    close(fd);
    return dropped;
}

// One file system that cannot be asked (a tmpfs group mounted in the spool)
// leaves the question open for the others: a file dropped from memory on
// the disk still counts as not cached after it.
TEST(ArtindexMachine, ACacheThatCannotBeAskedOnOneFileSystemIsAskedOnTheNext)
{
    char shm_path[] = "/dev/shm/artindex-prefetch-XXXXXX";
    if (mkdtemp(shm_path) == nullptr)
        GTEST_SKIP() << "no /dev/shm to write to";
    char disk_path[] = "/var/tmp/artindex-prefetch-XXXXXX";
    if (mkdtemp(disk_path) == nullptr) {
        rmdir(shm_path);
        GTEST_SKIP() << "no /var/tmp to write to";
    }
    const std::string in_memory = std::string(shm_path) + "/1", on_disk = std::string(disk_path) + "/1";
    for (const std::string& file : {in_memory, on_disk}) {
        std::FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs("Message-ID: <a@b>\n\nbody\n", out);
        ASSERT_EQ(std::fclose(out), 0);
    }
    DirHandle shm, disk;
    ASSERT_EQ(dir_open(shm_path, &shm), 0);
    ASSERT_EQ(dir_open(disk_path, &disk), 0);
    // Asked here without file_prefetch, whose earlier answers must not
    // count: whether this disk shows the file as dropped.
    bool can_tell = false;
    if (evicted(on_disk) == 0) {
        int fd = open(on_disk.c_str(), O_RDONLY | O_CLOEXEC);
        char probe;
        struct iovec piece = {&probe, 1};
        can_tell = fd >= 0 && preadv2(fd, &piece, 1, 0, RWF_NOWAIT) < 0 && errno == EAGAIN;
        if (fd >= 0)
            close(fd);
    }
    if (can_tell) {
        EXPECT_EQ(file_prefetch(shm, "1"), 1);
        ASSERT_EQ(evicted(on_disk), 0);
        EXPECT_EQ(file_prefetch(disk, "1"), 0) << "the refusal on " << shm_path << " was taken for every file system";
    }
    dir_close(shm);
    dir_close(disk);
    for (const std::string& file : {in_memory, on_disk})
        unlink(file.c_str());
    rmdir(shm_path);
    rmdir(disk_path);
    if (!can_tell)
        GTEST_SKIP() << disk_path << " cannot show a file dropped from memory";
}

}  // namespace

// A reading thread with descriptors of its own keeps nothing of the
// process's but the history it may write to (a hint thread not even that), opens articles in its copy of
// the process's directory, and leaves the process's descriptors as they
// were; what it opened is gone once it lets go of its table.
TEST(ArtindexMachine, AThreadWithDescriptorsOfItsOwnReachesTheProcesssDirectories)
{
    ProcessFiles files = process_files_open();
    if (files.token < 0)
        GTEST_SKIP() << "threads here keep to the process's descriptors";
    TempDir dir;
    write_file(dir / "1.txt", "Message-ID: <a@b>\n");
    DirHandle spool;
    ASSERT_EQ(dir_open(dir.path().c_str(), &spool), 0);
    OutputFile history;
    ASSERT_EQ(output_create((dir / "history").c_str(), &history), 0);
    int other = open((dir / "1.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);

    struct Seen {
        bool own = false;
        bool other_open = true;
        bool spool_open = true;
        bool history_written = false;
        long read = -1;
        bool history_open_after = true;
    } seen;
    std::thread reader([&] {
        seen.own = thread_files_own(files, history);
        if (!seen.own)
            return;  // thread_files_close would then close the process's
        seen.other_open = fcntl(other, F_GETFD) != -1;
        seen.spool_open = fcntl(spool.token, F_GETFD) != -1;
        seen.history_written = output_write(history, "<a@b>\r\n", 7) == 0;
        DirHandle copy;
        if (thread_dir_copy(files, spool, &copy) == 0) {
            InputFile article;
            if (input_open_in(copy, "1.txt", &article) == 0) {
                char block[64];
                seen.read = input_read(article, block, sizeof block);
                input_close(article);
            }
            thread_dir_close(copy);
        }
        thread_files_close();
        seen.history_open_after = fcntl(history.fd, F_GETFD) != -1;
    });
    reader.join();
    // A hint thread keeps no history: its end flushes nothing of it.
    bool history_in_hinter = true;
    std::thread hinter([&] {
        if (thread_files_own(files, OutputFile{})) {
            history_in_hinter = fcntl(history.fd, F_GETFD) != -1;
            thread_files_close();
        }
    });
    hinter.join();
    EXPECT_FALSE(history_in_hinter);
    EXPECT_TRUE(seen.own);
    EXPECT_FALSE(seen.other_open);
    EXPECT_FALSE(seen.spool_open);
    EXPECT_TRUE(seen.history_written);
    EXPECT_EQ(seen.read, 18);
    EXPECT_FALSE(seen.history_open_after);

    // The process's own are untouched.
    EXPECT_NE(fcntl(other, F_GETFD), -1);
    EXPECT_EQ(output_write(history, "<c@d>\r\n", 7), 0);
    InputFile again;
    ASSERT_EQ(input_open_in(spool, "1.txt", &again), 0);
    input_close(again);
    EXPECT_EQ(output_close(history), 0);
    EXPECT_EQ(read_file(dir / "history"), "<a@b>\r\n<c@d>\r\n");
    close(other);
    dir_close(spool);
    process_files_close(files);
}
