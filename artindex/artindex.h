#pragma once

// Rebuilding the history file: every Message-ID value of every article
// ("*.txt") under the spool directory, one a line, in "<newsdir>/history",
// under the lock "history" in the news directory.

inline constexpr const char* artindex_tool_name = "ARTINDEX";

enum class ArtindexResult {
    done,                // history rebuilt and flushed to the disk, lock released
    lock_refused,        // the lock is held or cannot be made; nothing touched
    spool_unopenable,    // the spool directory cannot be opened, searched or listed; history untouched, lock released
    history_unopenable,  // the history file cannot be opened, or is no regular file; lock released
    history_unwritable,  // writing, flushing or closing the history file (or a new one's name) failed; lock released
    out_of_memory,       // memory ran out; the history holds whole lines only, lock released
};

// A run's result, and beside it what became of its lock: one the system
// would not delete stays whatever the result, and is named after it.
struct ArtindexOutcome {
    ArtindexResult result = ArtindexResult::out_of_memory;
    bool lock_left = false;  // the lock was held, and its file could not be deleted
};

// Does the whole rebuild. Articles that cannot be opened or read, and
// directories below the spool directory that cannot be opened or listed,
// are reported on standard output in the order the walk meets them; the run
// goes on past them. Articles are read by as many threads as the machine
// suits.
ArtindexOutcome artindex_run(const char* spooldir, const char* newsdir);

// The same with `workers` threads reading the articles, 0 for none: every
// article is then read in turn by the calling thread. The result is the same
// whatever the number.
ArtindexOutcome artindex_run_with(const char* spooldir, const char* newsdir, int workers);

// Prints the message for a run's result, then the one for a lock left, and
// gives the tool's exit status: a lock left alone changes no status.
int artindex_status(ArtindexOutcome outcome, const char* spooldir, const char* newsdir);
