// The CPU quota of a control group, from file contents handed in: the
// process's group and every group above it, in the unified hierarchy and in
// the older one.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "cpu_quota.h"

namespace {

using Files = std::map<std::string, std::string>;

// Serves file contents from the Files map that context points to; a path missing from it counts as
// a file that does not exist, which the lookup takes as no limit at that level.
bool read_fake(void* context, const char* path, char* buffer, std::size_t size)
{
    const Files& files = *static_cast<const Files*>(context);
    auto found = files.find(path);
    if (found == files.end())
        return false;
    // Cuts the contents to size - 1 bytes so that the closing NUL fits; size must be at least 1,
    // or the subtraction wraps round.
    std::size_t used = found->second.size() < size - 1 ? found->second.size() : size - 1;
    std::memcpy(buffer, found->second.data(), used);
    buffer[used] = '\0';
    return true;
}

TEST(CpuQuota, CpuMaxGivesTheProcessorsToTheNearestAndAtLeastOne)
{
    // Rounding goes up once the remainder reaches half the period: 150000 leaves 50000 of 100000
    // and gives 2, while 140000 leaves 40000 and gives 1. Twenty nines stop growing at thirteen
    // digits while they are read, so the number does not overflow before the result is capped at
    // 4096.
    const std::pair<const char*, int> cases[] = {
        {"max 100000\n", 0},
        {"100000 100000\n", 1},
        {"100100 100000\n", 1},  // 1.001: one busy, not two
        {"140000 100000\n", 1},
        {"150000 100000\n", 2},
        {"50000 100000\n", 1},
        {"1000 100000\n", 1},  // a hundredth: still one
        {"800000 100000", 8},
        {"200000 50000\n", 4},
        {"99999999999999999999 100000\n", 4096},  // twenty digits: as many as can be counted
        {"100000 99999999999999999999\n", 1},
        {"", 0},
        {"max\n", 0},
        {"100000\n", 0},
        {"0 100000\n", 0},
        {"100000 0\n", 0},
        {"x 100000\n", 0},
    };
    for (const auto& [text, processors] : cases)
        EXPECT_EQ(cpu_max_processors(text), processors) << "'" << text << "'";
}

TEST(CpuQuota, TheTightestQuotaOfTheGroupAndThoseAboveItWins)
{
    // The lookup climbs from /v2/a/b/c through /v2/a/b and /v2/a to /v2 itself; with no cpu line
    // here, nothing below /v1 is read.
    const char* const unified = "0::/a/b/c\n";
    const char* const older = "12:cpu,cpuacct:/x/y\n4:memory:/m\n0::/\n";
    // Controller names are compared whole, so cpuset does not pass for cpu and the older hierarchy
    // is searched from /x, not /s.
    const char* const both = "3:cpuset:/s\n2:cpu:/x\n0::/a\n";
    struct Case {
        const char* name;
        const char* self;
        Files files;
        int processors;
    };
    // An expected 0 means no limit, so a level without a quota leaves what the other levels gave
    // unchanged.
    const Case cases[] = {
        {"no quota files at all", unified, {}, 0},
        {"max everywhere", unified, {{"/v2/a/b/c/cpu.max", "max 100000\n"}, {"/v2/a/cpu.max", "max 100000\n"}}, 0},
        {"the group's own", unified, {{"/v2/a/b/c/cpu.max", "100000 100000\n"}}, 1},
        {"a parent's, tighter", unified,
         {{"/v2/a/b/c/cpu.max", "400000 100000\n"}, {"/v2/a/cpu.max", "200000 100000\n"}}, 2},
        {"a parent's, looser", unified,
         {{"/v2/a/b/c/cpu.max", "300000 100000\n"}, {"/v2/a/b/cpu.max", "900000 100000\n"}}, 3},
        {"the root's", unified, {{"/v2/cpu.max", "100000 100000\n"}}, 1},
        {"older: quota and period", older,
         {{"/v1/x/y/cpu.cfs_quota_us", "250000\n"}, {"/v1/x/y/cpu.cfs_period_us", "100000\n"}}, 3},
        {"older: -1 is no quota", older,
         {{"/v1/x/y/cpu.cfs_quota_us", "-1\n"}, {"/v1/x/y/cpu.cfs_period_us", "100000\n"},
          {"/v1/x/cpu.cfs_quota_us", "100000\n"}, {"/v1/x/cpu.cfs_period_us", "100000\n"}},
         1},
        {"older: a controller other than cpu", "4:cpuset:/x/y\n",
         {{"/v1/x/y/cpu.cfs_quota_us", "100000\n"}, {"/v1/x/y/cpu.cfs_period_us", "100000\n"}}, 0},
        {"both hierarchies: the tighter", both,
         {{"/v2/a/cpu.max", "300000 100000\n"}, {"/v1/x/cpu.cfs_quota_us", "200000\n"},
          {"/v1/x/cpu.cfs_period_us", "100000\n"}},
         2},
        {"trailing slash", "0::/a/\n", {{"/v2/a/cpu.max", "100000 100000\n"}}, 1},
        {"no line for either", "", {{"/v2/cpu.max", "100000 100000\n"}}, 0},
    };
    for (const Case& c : cases) {
        // A copy, because the context parameter is a plain void pointer and c.files is const.
        Files files = c.files;
        EXPECT_EQ(cgroup_processors(c.self, "/v2", "/v1", read_fake, &files), c.processors) << c.name;
    }
}

}  // namespace
