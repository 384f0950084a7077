/*
 * Forwards to malloc and free, so failure comes back as nullptr.
 */
#include "argument_memory.h"

#include <cstdlib>

void* argument_allocate(std::size_t size)
{
    return std::malloc(size);
}

void argument_release(void* block)
{
    std::free(block);
}
