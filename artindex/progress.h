#pragma once

#include <cstddef>

// A line on standard error that tells how far a rebuild has got: the
// articles read, their megabytes and the time taken, kept up to date in
// place and cleared at the end. Only at a terminal, and only once the
// rebuild has run for a second: scripts, cron and services, whose standard
// error is no terminal, never see it, and for them a run that succeeds says
// nothing, as ever. Cheap: one call per article that only counts, and a
// look at the clock every few dozen articles or few megabytes. Driven by
// the thread that writes the history; no heap.

// The counts and when to look at the clock and draw: plain data, so that
// tests can drive it with a time of their own.
struct ProgressState {
    bool on = false;  // standard error is a terminal
    long long started_ms = 0;
    long long drawn_ms = 0;  // the last draw, or started_ms before the first
    bool drawn_ever = false;
    unsigned long long articles = 0;
    unsigned long long bytes = 0;
    unsigned long long checked_articles = 0;  // the counts at the last look at the clock
    unsigned long long checked_bytes = 0;
    std::size_t shown = 0;  // the length of the line on the terminal now, 0 when none is
};

inline constexpr unsigned long long progress_check_articles = 64;
inline constexpr unsigned long long progress_check_bytes = 4ull << 20;
inline constexpr long long progress_delay_ms = 1000;
inline constexpr long long progress_every_ms = 250;

// Counts one article of `bytes`; true when it is time to look at the clock.
inline bool progress_count(ProgressState& s, unsigned long long bytes)
{
    ++s.articles;
    s.bytes += bytes;
    if (s.articles - s.checked_articles < progress_check_articles && s.bytes - s.checked_bytes < progress_check_bytes)
        return false;
    s.checked_articles = s.articles;
    s.checked_bytes = s.bytes;
    return true;
}

// Whether the line is to be drawn at now_ms: a second after the start, then
// every quarter of a second at most. Notes the draw.
bool progress_due(ProgressState& s, long long now_ms);

// The line for the counts at now_ms, without a line end, in out (of room
// bytes); its length.
std::size_t progress_text(const ProgressState& s, long long now_ms, char* out, std::size_t room);

// The run's own line on its standard error. progress_start looks whether
// that is a terminal and starts the clock; progress_article counts one
// article written to the history; progress_clear takes the line off the
// terminal for a message (the next draw brings it back); progress_end
// takes it off for good.
void progress_start();
void progress_article(unsigned long long bytes);
void progress_clear();
void progress_end();

// A sink for read_article that counts the bytes read on the way to the one
// it wraps.
template <class Sink>
struct CountedSink {
    Sink& sink;
    unsigned long long bytes = 0;

    template <class Scan>
    bool feed(Scan& scan, const char* data, std::size_t size)
    {
        bytes += size;
        return sink.feed(scan, data, size);
    }
    template <class Scan>
    void finish(Scan& scan)
    {
        sink.finish(scan);
    }
    template <class Scan>
    void abandon(Scan& scan)
    {
        sink.abandon(scan);
    }
};
