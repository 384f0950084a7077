#pragma once

#include <cstdlib>
#include <new>

// Objects of the reading threads on the heap, without exceptions: malloc,
// not new, because even the nothrow new ends the process when memory runs
// out.

// A new T, or null when memory is short.
template <class T>
T* make()
{
    void* room = std::malloc(sizeof(T));
    return room != nullptr ? new (room) T : nullptr;
}

// Ends and frees what make gave (null is ignored).
template <class T>
void unmake(T* made)
{
    if (made != nullptr) {
        made->~T();
        std::free(made);
    }
}
