#pragma once

#include <type_traits>

#include "dir_search.h"

// One file that the walk hands to its action.
struct WalkFile {
    DirHandle dir;     // the directory holding the file: open or remove it relative to this
    const char* name;  // the entry's name in that directory
    const char* path;  // "<directory>/<name>", valid until the action returns
};

// A directory that the walk could not walk whole. It goes on with the next
// entry after it either way.
enum class WalkMiss {
    unopenable,  // a real directory that could not be opened: nothing in it was handed over
    unreadable,  // its listing failed part way: only what came before was handed over
};

using WalkVisit = void (*)(void* context, const WalkFile& file);

// path is the directory's as the walk forms it, valid until the call returns.
using WalkReport = void (*)(void* context, WalkMiss miss, const char* path);

enum class WalkResult {
    done,           // the whole tree was walked, but for what was reported
    out_of_memory,  // the walk's buffers could not grow; it stopped there
};

// The buffers a walk keeps its paths and pending names in. They grow with
// the depth and the width of the tree, never with the number of files.
struct WalkMemory;

// A new WalkMemory with room for an ordinary tree, or nullptr when memory
// ran out. Taken before the work starts, so that a run fails early.
WalkMemory* walk_memory_new();

void walk_memory_free(WalkMemory* memory);

// Walks the open directory top, named `directory` in the paths handed over,
// depth first, and hands every regular file whose name matches `pattern`
// (see name_matches) to visit. Every matching file of a directory is handed
// over before anything below it, and each sub-directory is walked to its end
// before the next. Hidden entries (a name beginning with ".") and symbolic
// links are never handed over, entered or reported, and nothing outside the
// tree is visited. A directory that cannot be opened or listed is handed to
// report (when not null) at the point where the walk tries it. top stays
// open and is the caller's to close. At most open_budget levels below top
// keep their descriptor while the walk is below them (see dir_open_budget);
// the walk takes dir_walk_spare more at the most.
WalkResult spool_walk_in(DirHandle top, const char* directory, const char* pattern, WalkVisit visit, WalkReport report,
                         void* context, WalkMemory& memory, int open_budget);

// The same walk of the directory named `directory`, reporting nothing: one
// that cannot be opened, listed, or walked for want of memory counts as
// empty, or as ending where the walk stopped. An empty directory string
// names no directory.
void spool_walk_visit(const char* directory, const char* pattern, WalkVisit visit, void* context);

template <class Action>
void spool_walk(const char* directory, const char* pattern, Action&& action)
{
    using Callable = std::remove_reference_t<Action>;
    spool_walk_visit(
        directory, pattern,
        [](void* context, const WalkFile& file) { (*static_cast<Callable*>(context))(file); },
        const_cast<void*>(static_cast<const void*>(&action)));
}
