#include "spool_walk.h"

#include <cstring>
#include <string>
#include <vector>

#include "name_match.h"

namespace {

struct Level {
    DirIdentity id;
    std::size_t path_len;     // length of this directory's path in Walk::path
    std::size_t names_begin;  // where this level's sub-directory names start in Walk::names
    std::size_t next_name;    // the next of them to walk
};

struct Walk {
    const char* pattern;
    WalkVisit visit;
    void* context;
    DirHandle top;
    std::string path;                // the current path, grown and cut back in place
    std::string names;               // pending sub-directory names of every level, NUL-terminated
    std::vector<Level> levels;
};

struct Listing {
    Walk* walk;
    DirHandle dir;
};

void take_entry(void* context, const char* name, EntryKind kind)
{
    Listing& listing = *static_cast<Listing*>(context);
    Walk& walk = *listing.walk;
    if (name[0] == '.')
        return;
    if (kind == EntryKind::directory) {
        walk.names.append(name);
        walk.names.push_back('\0');
        return;
    }
    if (kind != EntryKind::regular || !name_matches(walk.pattern, name))
        return;
    std::size_t dir_len = walk.levels.back().path_len;
    walk.path.resize(dir_len);
    walk.path.push_back('/');
    walk.path.append(name);
    walk.visit(walk.context, WalkFile{listing.dir, name, walk.path.c_str()});
    walk.path.resize(dir_len);
}

// Hands over the matching files of dir and queues its sub-directories.
void enter(Walk& walk, DirHandle dir, const DirIdentity& id)
{
    walk.levels.push_back(Level{id, walk.path.size(), walk.names.size(), walk.names.size()});
    Listing listing{&walk, dir};
    dir_list(dir, take_entry, &listing);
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
    DirIdentity id;
    if (dir_reopen(walk.top, &current, &id) != 0)
        return -1;
    std::string component;
    for (std::size_t i = 1; i <= depth; ++i) {
        std::size_t begin = walk.levels[i - 1].path_len + 1;
        component.assign(walk.path, begin, walk.levels[i].path_len - begin);
        DirHandle next;
        int opened = dir_open_child(current, component.c_str(), &next, &id);
        dir_close(current);
        if (opened != 0)
            return -1;
        current = next;
    }
    if (!same_directory(id, walk.levels[depth].id)) {
        dir_close(current);
        return -1;
    }
    *dir = current;
    return 0;
}

// Leaves the deepest level for its parent. *dir is open on the level being
// left, or -1; afterwards it is open on the parent, or -1 when the parent
// cannot be found again (it was moved or removed meanwhile).
void leave(Walk& walk, DirHandle* dir)
{
    walk.names.resize(walk.levels.back().names_begin);
    walk.levels.pop_back();
    DirHandle parent;
    int found = -1;
    if (!walk.levels.empty()) {
        walk.path.resize(walk.levels.back().path_len);
        if (dir->fd >= 0)
            found = dir_open_parent(*dir, walk.levels.back().id, &parent);
        if (found != 0)
            found = reenter_from_top(walk, walk.levels.size() - 1, &parent);
    }
    dir_close(*dir);
    dir->fd = found == 0 ? parent.fd : -1;
}

}  // namespace

void spool_walk_visit(const char* directory, const char* pattern, WalkVisit visit, void* context)
{
    Walk walk{pattern, visit, context, DirHandle{}, directory, std::string(), {}};
    DirIdentity top_id;
    if (dir_open(directory, &walk.top, &top_id) != 0)
        return;
    DirHandle dir;
    if (dir_reopen(walk.top, &dir, nullptr) != 0) {
        dir_close(walk.top);
        return;
    }
    enter(walk, dir, top_id);
    while (!walk.levels.empty()) {
        Level& level = walk.levels.back();
        if (dir.fd < 0 || level.next_name >= walk.names.size()) {
            leave(walk, &dir);
            continue;
        }
        const char* name = walk.names.c_str() + level.next_name;
        std::size_t name_len = std::strlen(name);
        level.next_name += name_len + 1;
        DirHandle child;
        DirIdentity child_id;
        if (dir_open_child(dir, name, &child, &child_id) != 0)
            continue;
        walk.path.resize(level.path_len);
        walk.path.push_back('/');
        walk.path.append(name, name_len);
        // Hold no descriptor for a level while walking below it, so that the
        // descriptor limit does not bound the depth of the tree.
        dir_close(dir);
        dir = child;
        enter(walk, dir, child_id);
    }
    dir_close(walk.top);
}
