#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

// Sets TZ for the length of a test and puts the old setting back after it.
struct ScopedZone {
    explicit ScopedZone(const char* tz)
    {
        const char* old = std::getenv("TZ");
        had = old != nullptr;
        if (had)
            saved = old;
        set(tz);
    }
    ~ScopedZone()
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;
    void set(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::string saved;
    bool had = false;
};
