// artindex in a control group whose CPU quota is one processor, made for
// the test (as root, where the control-group file system lets it be made):
// it starts no reading thread (and on a warm cache no thread at all: the
// hint threads of one processor start only once articles are found not in
// memory), while outside the group, on a machine with two processors or
// more, it reads on several.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "process.h"

namespace {

bool write_text(const std::string& path, const std::string& text)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    bool written = std::fputs(text.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written;
}

// The file's first bytes, or "" when it cannot be read.
std::string head_of(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return "";
    char text[512];
    std::size_t got = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    return std::string(text, got);
}

// A new control group with a quota of one CPU, or "" when none can be made.
std::string make_quota_group(const std::string& name)
{
    const std::string unified[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
    for (const std::string& root : unified) {
        std::string group = root + "/" + name;
        if (head_of(root + "/cgroup.controllers").find("cpu") != std::string::npos &&
            mkdir(group.c_str(), 0755) == 0) {
            if (write_text(group + "/cpu.max", "100000 100000\n"))
                return group;
            rmdir(group.c_str());
        }
    }
    std::string group = "/sys/fs/cgroup/cpu/" + name;
    if (mkdir(group.c_str(), 0755) == 0) {
        if (write_text(group + "/cpu.cfs_period_us", "100000\n") && write_text(group + "/cpu.cfs_quota_us", "100000\n"))
            return group;
        rmdir(group.c_str());
    }
    return "";
}

// Removes the group when the test ends, however it ends: a rebuild that
// hung in it is killed first, as the group cannot go while it holds one.
struct QuotaGroup {
    std::string path;
    ~QuotaGroup()
    {
        if (path.empty())
            return;
        for (int tries = 0; rmdir(path.c_str()) != 0 && errno == EBUSY && tries < 100; ++tries) {
            std::istringstream procs(head_of(path + "/cgroup.procs"));
            for (long pid; procs >> pid;)
                kill(static_cast<pid_t>(pid), SIGKILL);
            usleep(10000);
        }
    }
};

int tasks_of(pid_t pid)
{
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (tasks == nullptr)
        return -1;
    int count = 0;
    while (struct dirent* entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// The threads of a rebuild (by `program`) stopped at its article, started
// in `group` (none: where the tests run).
int threads_of_a_rebuild(const RebuildDirs& tree, const std::string& group,
                         const std::vector<std::string>& program = {"artindex"})
{
    std::vector<std::string> args(program.begin() + 1, program.end());
    args.push_back(tree.spool);
    args.push_back(tree.news);
    Launch rebuild = tool_launch(program[0], args);
    rebuild.env = shim_env("", "read#1@" + tree.spool + "/g/a.txt");
    int gate[2];
    EXPECT_EQ(pipe(gate), 0);
    rebuild.gate = gate[0];
    Running child = start(rebuild);
    close(gate[0]);
    if (!group.empty()) {
        EXPECT_TRUE(write_text(group + "/cgroup.procs", std::to_string(child.pid) + "\n"));
    }
    close(gate[1]);
    int threads = -1;
    if (wait_until_stopped(child)) {
        threads = tasks_of(child.pid);
        resume(child);
    }
    ProcessResult r = finish(child);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(tree.history), "<a>\r\n");
    return threads;
}

TEST(ArtindexQuota, OneCpuOfQuotaStartsNoReadingThread)
{
    QuotaGroup made{make_quota_group("spool-test-quota-" + std::to_string(getpid()))};
    const std::string& group = made.path;
    if (group.empty())
        GTEST_SKIP() << "no control group with a CPU quota can be made here";
    RebuildDirs tree;
    write_file(tree.spool + "/g/a.txt", "Message-ID: <a>\n");
    make_dirs(tree.news);
    // What a rebuild without reading threads has: its own, and any that a
    // sanitizer's runtime starts.
    int alone = threads_of_a_rebuild(tree, "", {"artindex_workers", "0"});
    EXPECT_GE(alone, 1);
    EXPECT_EQ(threads_of_a_rebuild(tree, group), alone);
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2) {
        EXPECT_GT(threads_of_a_rebuild(tree, ""), alone);
    }
}

}  // namespace
