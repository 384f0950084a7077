#include "spool_walk.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "name_match.h"

namespace {

enum class LevelState {
    open,      // dir is open
    released,  // closed on purpose while the walk is below it, to be found again by id
    lost,      // it could not be found again: what is left of it cannot be opened
};

struct Level {
    DirHandle dir;            // open only in the open state
    LevelState state;         // open when entered
    DirIdentity id;           // recorded when released, to know it again
    std::size_t path_len;     // length of this directory's path in the path buffer
    std::size_t names_begin;  // where this level's sub-directory names start in the names buffer
    std::size_t next_name;    // the next of them to walk
};

// A buffer that grows by doubling and never shrinks. Memory is taken with
// realloc, so that running out of it is a result and not an exception.
template <class T> struct Grown {
    T* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

// 0 when buffer has room for `needed` items, -1 when memory ran out.
template <class T> int make_room(Grown<T>& buffer, std::size_t needed)
{
    if (needed <= buffer.capacity)
        return 0;
    std::size_t grown = buffer.capacity == 0 ? 64 : buffer.capacity;
    while (grown < needed)
        grown = grown > static_cast<std::size_t>(-1) / 2 / sizeof(T) ? needed : grown * 2;
    void* more = std::realloc(buffer.data, grown * sizeof(T));
    if (more == nullptr)
        return -1;
    buffer.data = static_cast<T*>(more);
    buffer.capacity = grown;
    return 0;
}

}  // namespace

struct WalkMemory {
    Grown<char> path;   // the current path, NUL-terminated, grown and cut back in place
    Grown<char> names;  // pending sub-directory names of every level, each NUL-terminated
    Grown<Level> levels;
};

WalkMemory* walk_memory_new()
{
    // malloc, not new: even the nothrow new ends the process when memory
    // runs out, since it throws inside.
    void* room = std::malloc(sizeof(WalkMemory));
    if (room == nullptr)
        return nullptr;
    WalkMemory* memory = new (room) WalkMemory;
    if (make_room(memory->path, 4096) != 0 || make_room(memory->names, 16 * 1024) != 0 ||
        make_room(memory->levels, 64) != 0) {
        walk_memory_free(memory);
        return nullptr;
    }
    return memory;
}

void walk_memory_free(WalkMemory* memory)
{
    if (memory == nullptr)
        return;
    std::free(memory->path.data);
    std::free(memory->names.data);
    std::free(memory->levels.data);
    std::free(memory);
}

namespace {

struct Walk {
    const char* pattern;
    WalkVisit visit;
    WalkReport report;
    void* context;
    DirHandle top;            // level 0, and where a released directory is found again by its names
    std::size_t open_budget;  // levels that may keep their descriptor while below them
    WalkMemory& memory;
    bool out_of_memory;  // once set, the walk only winds down
};

Level& deepest(Walk& walk)
{
    return walk.memory.levels.data[walk.memory.levels.size - 1];
}

void cut_path(Walk& walk, std::size_t length)
{
    walk.memory.path.size = length;
    walk.memory.path.data[length] = '\0';
}

// Makes the path its first `length` bytes, "/" and name. 0, or -1 when
// memory ran out.
int extend_path(Walk& walk, std::size_t length, const char* name, std::size_t name_len)
{
    Grown<char>& path = walk.memory.path;
    if (make_room(path, length + name_len + 2) != 0) {
        walk.out_of_memory = true;
        return -1;
    }
    path.data[length] = '/';
    std::memcpy(path.data + length + 1, name, name_len);
    cut_path(walk, length + 1 + name_len);
    return 0;
}

void report(Walk& walk, WalkMiss miss)
{
    if (walk.report != nullptr)
        walk.report(walk.context, miss, walk.memory.path.data);
}

void queue_directory(Walk& walk, const char* name)
{
    Grown<char>& names = walk.memory.names;
    std::size_t size = std::strlen(name) + 1;
    if (make_room(names, names.size + size) != 0) {
        walk.out_of_memory = true;
        return;
    }
    std::memcpy(names.data + names.size, name, size);
    names.size += size;
}

void take_entry(void* context, const char* name, EntryKind kind)
{
    Walk& walk = *static_cast<Walk*>(context);
    if (walk.out_of_memory || name[0] == '.')
        return;
    if (kind == EntryKind::directory) {
        queue_directory(walk, name);
        return;
    }
    if (kind != EntryKind::regular || !name_matches(walk.pattern, name))
        return;
    const Level& level = deepest(walk);
    if (extend_path(walk, level.path_len, name, std::strlen(name)) != 0)
        return;
    walk.visit(walk.context, WalkFile{level.dir, name, walk.memory.path.data});
}

// Hands over the matching files of dir, whose path the path buffer holds,
// and queues its sub-directories. -1 when memory ran out before dir became
// a level: the caller still owns it then.
int enter(Walk& walk, DirHandle dir)
{
    Grown<Level>& levels = walk.memory.levels;
    if (make_room(levels, levels.size + 1) != 0) {
        walk.out_of_memory = true;
        return -1;
    }
    std::size_t names = walk.memory.names.size;
    levels.data[levels.size++] = Level{dir, LevelState::open, DirIdentity{}, walk.memory.path.size, names, names};
    int listed = dir_list(dir, take_entry, &walk);
    cut_path(walk, deepest(walk).path_len);
    if (listed != 0 && !walk.out_of_memory)
        report(walk, WalkMiss::unreadable);
    return 0;
}

bool same_directory(const DirIdentity& a, const DirIdentity& b)
{
    return a.device == b.device && a.inode == b.inode;
}

// Opens the directory of level `depth` (1 or more) again by its names from
// the top, each step without following a link, for when ".." no longer
// leads back to it. Only the very directory that was left is accepted.
int reenter_from_top(Walk& walk, std::size_t depth, DirHandle* dir)
{
    const Level* levels = walk.memory.levels.data;
    char* path = walk.memory.path.data;
    DirHandle current = walk.top;
    for (std::size_t i = 1; i <= depth; ++i) {
        // Each name ends where the next "/" of the path stands: cut it there
        // for a moment rather than copy it.
        std::size_t end = levels[i].path_len;
        char held = path[end];
        path[end] = '\0';
        DirHandle next;
        int opened = dir_open_child(current, path + levels[i - 1].path_len + 1, &next);
        path[end] = held;
        if (i > 1)
            dir_close(current);
        if (opened != 0)
            return -1;
        current = next;
    }
    DirIdentity found;
    if (dir_identity(current, &found) != 0 || !same_directory(found, levels[depth].id)) {
        dir_close(current);
        return -1;
    }
    *dir = current;
    return 0;
}

// Closes the descriptor of a level that the walk is about to go below.
void release(Level& level)
{
    if (dir_identity(level.dir, &level.id) != 0)
        return;  // it could not be found again: keep it open instead
    dir_close(level.dir);
    level.dir = DirHandle{};
    level.state = LevelState::released;
}

// Leaves the deepest level for its parent, opening the parent again if it
// was released. A parent that cannot be found again (it was moved or
// removed meanwhile, or no descriptor is left) is lost: each sub-directory
// of it still to come is reported as one that cannot be opened.
void leave(Walk& walk)
{
    Grown<Level>& levels = walk.memory.levels;
    Level child = levels.data[--levels.size];
    walk.memory.names.size = child.names_begin;
    if (levels.size == 0)
        return;  // the top is the caller's
    Level& parent = deepest(walk);
    cut_path(walk, parent.path_len);
    bool child_open = child.state == LevelState::open;
    if (parent.state != LevelState::released) {
        if (child_open)
            dir_close(child.dir);
        return;
    }
    int found = child_open ? dir_open_parent(child.dir, parent.id, &parent.dir) : -1;
    // Closed before the search from the top, which may need its descriptor.
    if (child_open)
        dir_close(child.dir);
    if (found != 0)
        found = reenter_from_top(walk, levels.size - 1, &parent.dir);
    if (found != 0)
        parent.dir = DirHandle{};
    parent.state = found == 0 ? LevelState::open : LevelState::lost;
}

// Takes the deepest level's next sub-directory, or leaves the level when it
// has none left.
void step(Walk& walk)
{
    std::size_t depth = walk.memory.levels.size - 1;
    Level& level = deepest(walk);
    if (level.next_name >= walk.memory.names.size) {
        leave(walk);
        return;
    }
    const char* name = walk.memory.names.data + level.next_name;
    std::size_t name_len = std::strlen(name);
    level.next_name += name_len + 1;
    if (extend_path(walk, level.path_len, name, name_len) != 0)
        return;
    DirHandle child;
    if (level.state != LevelState::open || dir_open_child(level.dir, name, &child) != 0) {
        report(walk, WalkMiss::unopenable);
        return;
    }
    // Deep down, hold no descriptor for a level while walking below it,
    // so that the descriptor limit does not bound the depth of the tree.
    if (depth > 0 && walk.memory.levels.size > walk.open_budget)
        release(level);
    if (enter(walk, child) != 0)
        dir_close(child);
}

}  // namespace

WalkResult spool_walk_in(DirHandle top, const char* directory, const char* pattern, WalkVisit visit, WalkReport report,
                         void* context, WalkMemory& memory, int open_budget)
{
    Walk walk{pattern, visit, report, context, top, static_cast<std::size_t>(open_budget < 0 ? 0 : open_budget), memory,
              false};
    memory.names.size = 0;
    memory.levels.size = 0;
    std::size_t length = std::strlen(directory);
    if (make_room(memory.path, length + 1) != 0)
        return WalkResult::out_of_memory;
    std::memcpy(memory.path.data, directory, length);
    cut_path(walk, length);
    enter(walk, top);
    while (!walk.out_of_memory && memory.levels.size > 0)
        step(walk);
    // Cut short: every level's descriptor but the caller's is closed here.
    for (std::size_t i = 1; i < memory.levels.size; ++i)
        if (memory.levels.data[i].state == LevelState::open)
            dir_close(memory.levels.data[i].dir);
    memory.levels.size = 0;
    return walk.out_of_memory ? WalkResult::out_of_memory : WalkResult::done;
}

void spool_walk_visit(const char* directory, const char* pattern, WalkVisit visit, void* context)
{
    int budget = dir_open_budget();
    DirHandle top;
    if (dir_open(directory, &top) != 0)
        return;
    WalkMemory* memory = walk_memory_new();
    if (memory != nullptr)
        spool_walk_in(top, directory, pattern, visit, nullptr, context, *memory, budget);
    walk_memory_free(memory);
    dir_close(top);
}
