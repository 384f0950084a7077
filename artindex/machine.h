#pragma once

#include <cstddef>
#include <cstdint>

#include "dir_search.h"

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
