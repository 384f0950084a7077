#pragma once

#include <cstddef>

// Where the UTF-8 arguments take their memory: the C heap in the tools. A
// test links its own definitions in place of argument_memory.cpp, to make
// any one allocation fail and to see that each is given back.

// A block of size bytes, or nullptr when memory ran out.
void* argument_allocate(std::size_t size);

// Gives back a block from argument_allocate (or nullptr).
void argument_release(void* block);
