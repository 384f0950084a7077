#pragma once

#include <cstddef>

// The CPU quota of a control group, read from the files the kernel shows
// for it. Kept apart from the files themselves so that tests can hand in
// their contents.

// Gives the contents of the file at path into buffer (NUL-terminated) and
// true, or false when there is no such file.
using QuotaFileReader = bool (*)(void* context, const char* path, char* buffer, std::size_t size);

// How many processors the quota of this process's control group allows,
// to the nearest and at least 1, or 0 when no quota applies. `self_cgroup`
// is the contents of /proc/self/cgroup. The unified hierarchy's "cpu.max"
// ("max" for none) is looked up in the group and each group above it, below
// `v2_root`; the older "cpu.cfs_quota_us" and "cpu.cfs_period_us" below
// `v1_root`. The smallest quota found wins.
int cgroup_processors(const char* self_cgroup, const char* v2_root, const char* v1_root, QuotaFileReader read,
                      void* context);

// The processors a "cpu.max" text allows ("QUOTA PERIOD", to the nearest,
// at least 1), 0 for "max" or a text that says nothing clear.
int cpu_max_processors(const char* cpu_max);
