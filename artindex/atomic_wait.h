#pragma once

#include <atomic>
#include <type_traits>

#if defined(_WIN32)
#include <windows.h>
#endif

// Waiting on an atomic value until another thread changes it and wakes the
// waiters: std::atomic's wait and notify, but on Win32 through the system's
// own WaitOnAddress. The C++ library of g++ 12 for Windows has no such
// primitive to build on: it checks the value, then waits on a condition
// variable shared with other atomics without checking again under its
// lock, so a wake-up sent in between is lost and the waiter sleeps for
// good (a queue of threads then hangs).

// Returns once `value` is seen other than `old`, or on a spurious wake-up:
// callers wait in a loop, as with std::atomic::wait.
template <class T> void atomic_wait(const std::atomic<T>& value, std::type_identity_t<T> old)
{
#if defined(_WIN32)
    static_assert(sizeof(std::atomic<T>) == sizeof(T) && std::atomic<T>::is_always_lock_free,
                  "the atomic holds its value as the value itself");
    WaitOnAddress(const_cast<std::atomic<T>*>(&value), &old, sizeof old, INFINITE);
#else
    value.wait(old);
#endif
}

template <class T> void atomic_wake_one(std::atomic<T>& value)
{
#if defined(_WIN32)
    WakeByAddressSingle(&value);
#else
    value.notify_one();
#endif
}

template <class T> void atomic_wake_all(std::atomic<T>& value)
{
#if defined(_WIN32)
    WakeByAddressAll(&value);
#else
    value.notify_all();
#endif
}
