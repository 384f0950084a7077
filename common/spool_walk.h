#pragma once

#include <type_traits>

#include "dir_search.h"

// One file that the walk hands to its action.
struct WalkFile {
    DirHandle dir;     // the directory holding the file: open or remove it relative to this
    const char* name;  // the entry's name in that directory
    const char* path;  // "<directory>/<name>", valid until the action returns
};

using WalkVisit = void (*)(void* context, const WalkFile& file);

// Called before the walk opens a sub-directory of `directory` (its path as
// the walk forms it). A visitor that opens the files it was handed only
// after the walk has gone on waits here until it has opened those of the
// directory, so that the walk meets the tree below a directory in the state
// that a visitor opening each file at once would leave it.
using WalkStep = void (*)(void* context, const char* directory);

// Walks `directory` depth first and hands every regular file whose name
// matches `pattern` (see name_matches) to visit. Every matching file of a
// directory is handed over before anything below it, and each sub-directory
// is walked to its end before the next. Hidden entries (a name beginning with
// ".") and symbolic links are never handed over or entered, and nothing
// outside the tree is visited. A directory that cannot be searched counts as
// empty; an empty directory string names no directory.
// step, when not null, is called before each sub-directory is opened.
void spool_walk_visit(const char* directory, const char* pattern, WalkVisit visit, void* context,
                      WalkStep step = nullptr);

template <class Action>
void spool_walk(const char* directory, const char* pattern, Action&& action)
{
    using Callable = std::remove_reference_t<Action>;
    spool_walk_visit(
        directory, pattern,
        [](void* context, const WalkFile& file) { (*static_cast<Callable*>(context))(file); },
        const_cast<void*>(static_cast<const void*>(&action)));
}
