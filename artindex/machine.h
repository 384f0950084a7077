#pragma once

#include <cstddef>
#include <cstdint>

#include "dir_search.h"
#include "file_io.h"

// What the reading threads need from the platform: threads, the number of
// processors the process may really use, and a hint that a file will be
// read soon. (The descriptors it has left are the directory search's:
// descriptors_free in dir_search.h.) Like the directory search, one
// implementation per platform is chosen by CMake; a platform without
// threads starts none and the articles are read in turn.

// A started thread. Only the platform layer reads what is inside.
struct ThreadHandle {
    std::uintptr_t token = 0;
};

// 0 with *thread running run(context) on a stack of about stack_size
// bytes, else -1.
int thread_start(ThreadHandle* thread, void (*run)(void* context), void* context, std::size_t stack_size);

// Waits for the thread to end.
void thread_join(ThreadHandle thread);

// Sleeps for about `microseconds`.
void thread_nap(unsigned microseconds);

// The processors this process may keep busy: the smaller of those it may
// run on and its share of a CPU quota, at least 1.
int processors_available();

// Whether a CPU quota, rather than the processors the process may run on,
// is what limits it: then a thread that polls for work spends time the
// others need.
bool cpu_quota_binds();

// Asks for `name` in dir to be read into memory ahead of its reader.
// 1 when it was there already, or when the file system cannot tell (then
// for the rest of the run), 0 when the read was asked for, -1 when it
// could not be opened.
int file_prefetch(DirHandle dir, const char* name);

// Threads with descriptors of their own. While threads share the process's
// table of descriptors, every open and close takes the table's lock, which
// then moves from processor to processor, and every call on a descriptor
// counts a reference on it. A reading thread with a table of its own is
// spared both, and reaches the directories the walk opened through the
// process's table.
struct ProcessFiles {
    int token = -1;  // the layer's own; -1: threads keep to the process's descriptors
};

// The way for threads to reach the process's descriptors, opened by the
// thread that starts them, before it starts any, and closed after they are
// joined. Takes one descriptor of the process's. Token -1 where the system
// cannot give a thread a table of its own and the way back (or the
// platform has no such thing).
ProcessFiles process_files_open();
void process_files_close(ProcessFiles files);

// Gives the calling thread a table of descriptors of its own, holding
// nothing of the process's but the standard streams, the way back (files)
// and `keep` (the history, which a reading thread may write to), each under
// its number; true when it did, false (and nothing changed) where the
// system refused. What the thread opens from then on is its own alone.
bool thread_files_own(ProcessFiles files, OutputFile keep);

// Closes every descriptor but the standard streams in the calling thread's
// own table, as a thread that thread_files_own gave one ends, so that none
// outlives its work. Only for such a thread: in any other it would close
// the process's.
void thread_files_close();

// 0 with *copy open, in the calling thread's own table, on the directory
// dir of the process's table, else -1.
int thread_dir_copy(ProcessFiles files, DirHandle dir, DirHandle* copy);

// Closes a copy that thread_dir_copy made (dir_close is for the process's
// own directories).
void thread_dir_close(DirHandle copy);
