#pragma once

// Windows converts by the zone that its process started in, which a program
// cannot change for itself: CTest starts the Windows tests that use this in
// the one zone they ask for.
struct ScopedZone {
    explicit ScopedZone(const char*) {}
    void set(const char*) {}
};
