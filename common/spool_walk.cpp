#include "spool_walk.h"

#include <cstring>
#include <string>
#include <vector>

#include "name_match.h"

namespace {

struct Level {
    DirHandle dir;            // -1 while released, or once the directory is lost
    bool released;            // closed on purpose while the walk is below it
    DirIdentity id;           // recorded when released, to know it again
    std::size_t path_len;     // length of this directory's path in Walk::path
    std::size_t names_begin;  // where this level's sub-directory names start in Walk::names
    std::size_t next_name;    // the next of them to walk
};

struct Walk {
    const char* pattern;
    WalkVisit visit;
    void* context;
    DirHandle top;            // kept to find a released directory again by its names
    std::size_t open_budget;  // levels that may keep their descriptor while below them
    std::string path;         // the current path, grown and cut back in place
    std::string names;        // pending sub-directory names of every level, NUL-terminated
    std::vector<Level> levels;
};

void take_entry(void* context, const char* name, EntryKind kind)
{
    Walk& walk = *static_cast<Walk*>(context);
    if (name[0] == '.')
        return;
    if (kind == EntryKind::directory) {
        walk.names.append(name);
        walk.names.push_back('\0');
        return;
    }
    if (kind != EntryKind::regular || !name_matches(walk.pattern, name))
        return;
    const Level& level = walk.levels.back();
    walk.path.resize(level.path_len);
    walk.path.push_back('/');
    walk.path.append(name);
    walk.visit(walk.context, WalkFile{level.dir, name, walk.path.c_str()});
}

// Hands over the matching files of dir and queues its sub-directories.
void enter(Walk& walk, DirHandle dir)
{
    std::size_t names = walk.names.size();
    walk.levels.push_back(Level{dir, false, DirIdentity{}, walk.path.size(), names, names});
    dir_list(dir, take_entry, &walk);
    walk.path.resize(walk.levels.back().path_len);
}

bool same_directory(const DirIdentity& a, const DirIdentity& b)
{
    return a.device == b.device && a.inode == b.inode;
}

// Opens the directory of level `depth` again by its names from the top, each
// step without following a link, for when ".." no longer leads back to it.
// Only the very directory that was left is accepted.
int reenter_from_top(const Walk& walk, std::size_t depth, DirHandle* dir)
{
    DirHandle current;
    if (dir_reopen(walk.top, &current) != 0)
        return -1;
    std::string component;
    for (std::size_t i = 1; i <= depth; ++i) {
        std::size_t begin = walk.levels[i - 1].path_len + 1;
        component.assign(walk.path, begin, walk.levels[i].path_len - begin);
        DirHandle next;
        int opened = dir_open_child(current, component.c_str(), &next);
        dir_close(current);
        if (opened != 0)
            return -1;
        current = next;
    }
    DirIdentity found;
    if (dir_identity(current, &found) != 0 || !same_directory(found, walk.levels[depth].id)) {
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
    level.dir.fd = -1;
    level.released = true;
}

// Leaves the deepest level for its parent, opening the parent again if it
// was released. A parent that cannot be found again (it was moved or
// removed meanwhile) is lost: the rest of it is not walked.
void leave(Walk& walk)
{
    Level child = walk.levels.back();
    walk.levels.pop_back();
    walk.names.resize(child.names_begin);
    if (!walk.levels.empty()) {
        Level& parent = walk.levels.back();
        walk.path.resize(parent.path_len);
        if (parent.released) {
            int found = child.dir.fd >= 0 ? dir_open_parent(child.dir, parent.id, &parent.dir) : -1;
            if (found != 0)
                found = reenter_from_top(walk, walk.levels.size() - 1, &parent.dir);
            if (found != 0)
                parent.dir.fd = -1;
            parent.released = false;
        }
    }
    dir_close(child.dir);
}

}  // namespace

void spool_walk_visit(const char* directory, const char* pattern, WalkVisit visit, void* context, WalkStep step)
{
    Walk walk{pattern, visit, context, DirHandle{}, 0, directory, std::string(), {}};
    DirHandle dir;
    if (dir_open(directory, &walk.top) != 0)
        return;
    if (dir_reopen(walk.top, &dir) != 0) {
        dir_close(walk.top);
        return;
    }
    walk.open_budget = static_cast<std::size_t>(dir_open_budget());
    enter(walk, dir);
    while (!walk.levels.empty()) {
        Level& level = walk.levels.back();
        if (level.dir.fd < 0 || level.next_name >= walk.names.size()) {
            leave(walk);
            continue;
        }
        const char* name = walk.names.c_str() + level.next_name;
        std::size_t name_len = std::strlen(name);
        level.next_name += name_len + 1;
        if (step != nullptr)
            step(context, walk.path.c_str());
        DirHandle child;
        if (dir_open_child(level.dir, name, &child) != 0)
            continue;
        // Deep down, hold no descriptor for a level while walking below it,
        // so that the descriptor limit does not bound the depth of the tree.
        if (walk.levels.size() > walk.open_budget)
            release(level);
        walk.path.resize(level.path_len);
        walk.path.push_back('/');
        walk.path.append(name, name_len);
        enter(walk, child);
    }
    dir_close(walk.top);
}
