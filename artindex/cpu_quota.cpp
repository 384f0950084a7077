#include "cpu_quota.h"

#include <cstring>

namespace {

constexpr std::size_t path_room = 4096;

// Processors for `quota` of every `period` microseconds, to the nearest
// and at least 1: a thread more than the quota allows only spends it on
// switching (1.001 processors keep one busy, not two).
int processors_for(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    long long processors = quota / period + (quota % period >= period - quota % period ? 1 : 0);
    if (processors < 1)
        processors = 1;
    return processors > 4096 ? 4096 : static_cast<int>(processors);
}

// A whole decimal number at *text, which is moved past it; false when none.
bool read_number(const char** text, long long* number)
{
    const char* at = *text;
    if (*at < '0' || *at > '9')
        return false;
    long long value = 0;
    for (; *at >= '0' && *at <= '9'; ++at)
        value = value > 1000000000000LL ? value : value * 10 + (*at - '0');
    *text = at;
    *number = value;
    return true;
}

// Keeps the smaller of two processor counts, 0 standing for no limit.
int tighter(int a, int b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return a < b ? a : b;
}

bool has_controller(const char* list, std::size_t size, const char* name)
{
    std::size_t name_size = std::strlen(name);
    for (std::size_t at = 0; at <= size;) {
        const char* comma = static_cast<const char*>(std::memchr(list + at, ',', size - at));
        std::size_t end = comma != nullptr ? static_cast<std::size_t>(comma - list) : size;
        if (end - at == name_size && std::memcmp(list + at, name, name_size) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// Copies into path the group of the line of self_cgroup whose controllers
// are none (the unified hierarchy) or include `controller`; false when no
// line is.
bool group_of(const char* self_cgroup, const char* controller, char* path, std::size_t room)
{
    for (const char* line = self_cgroup; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        std::size_t size = end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
        const char* first = static_cast<const char*>(std::memchr(line, ':', size));
        const char* second =
            first != nullptr ? static_cast<const char*>(std::memchr(first + 1, ':', size - (first + 1 - line))) : nullptr;
        if (second != nullptr) {
            std::size_t list_size = static_cast<std::size_t>(second - first - 1);
            bool wanted = controller == nullptr ? list_size == 0 && first - line == 1 && line[0] == '0'
                                                : has_controller(first + 1, list_size, controller);
            std::size_t group_size = size - static_cast<std::size_t>(second + 1 - line);
            if (wanted && group_size < room) {
                std::memcpy(path, second + 1, group_size);
                path[group_size] = '\0';
                return true;
            }
        }
        line += size;
        if (*line == '\n')
            ++line;
    }
    return false;
}

struct Lookup {
    QuotaFileReader read;
    void* context;
    char path[path_room];
    char text[256];
};

// Reads `file` of the group `group` below root into lookup.text.
bool read_group_file(Lookup& lookup, const char* root, const char* group, std::size_t group_size, const char* file)
{
    std::size_t root_size = std::strlen(root);
    std::size_t file_size = std::strlen(file);
    if (root_size + group_size + file_size + 2 > path_room)
        return false;
    char* at = lookup.path;
    std::memcpy(at, root, root_size);
    at += root_size;
    std::memcpy(at, group, group_size);
    at += group_size;
    *at++ = '/';
    std::memcpy(at, file, file_size + 1);
    return lookup.read(lookup.context, lookup.path, lookup.text, sizeof lookup.text);
}

int v2_processors(Lookup& lookup, const char* root, const char* group, std::size_t size)
{
    if (!read_group_file(lookup, root, group, size, "cpu.max"))
        return 0;
    return cpu_max_processors(lookup.text);
}

int v1_processors(Lookup& lookup, const char* root, const char* group, std::size_t size)
{
    long long quota = 0;
    long long period = 0;
    if (!read_group_file(lookup, root, group, size, "cpu.cfs_quota_us"))
        return 0;
    const char* at = lookup.text;
    if (!read_number(&at, &quota))
        return 0;  // "-1": no quota
    if (!read_group_file(lookup, root, group, size, "cpu.cfs_period_us"))
        return 0;
    at = lookup.text;
    if (!read_number(&at, &period))
        return 0;
    return processors_for(quota, period);
}

// The tightest quota of the group and every group above it: a parent's
// quota binds all below it.
int tightest_up(Lookup& lookup, const char* root, const char* group,
                int (*processors)(Lookup&, const char*, const char*, std::size_t))
{
    int found = 0;
    std::size_t size = std::strlen(group);
    while (size > 0 && group[size - 1] == '/')
        --size;
    for (;;) {
        found = tighter(found, processors(lookup, root, group, size));
        if (size == 0)
            return found;
        while (size > 0 && group[size - 1] != '/')
            --size;
        while (size > 0 && group[size - 1] == '/')
            --size;
    }
}

}  // namespace

int cpu_max_processors(const char* cpu_max)
{
    const char* at = cpu_max;
    long long quota = 0;
    long long period = 0;
    if (!read_number(&at, &quota) || *at != ' ')
        return 0;  // "max ..." or nothing clear
    ++at;
    if (!read_number(&at, &period))
        return 0;
    return processors_for(quota, period);
}

int cgroup_processors(const char* self_cgroup, const char* v2_root, const char* v1_root, QuotaFileReader read,
                      void* context)
{
    Lookup lookup;
    lookup.read = read;
    lookup.context = context;
    char group[path_room];
    int found = 0;
    if (v2_root != nullptr && group_of(self_cgroup, nullptr, group, sizeof group))
        found = tighter(found, tightest_up(lookup, v2_root, group, v2_processors));
    if (v1_root != nullptr && group_of(self_cgroup, "cpu", group, sizeof group))
        found = tighter(found, tightest_up(lookup, v1_root, group, v1_processors));
    return found;
}
