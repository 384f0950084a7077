#include "progress.h"

#include <cstdio>
#include <cstring>

#include "artindex.h"
#include "terminal.h"

namespace {

// One run at a time writes its history, and only its writing thread calls
// in here.
ProgressState the_progress;

constexpr std::size_t line_room = 160;

// "\r", then spaces over the line shown, then "\r": the cursor back at the
// start of an empty line. No escape sequence: any terminal or console
// takes it.
void blank(ProgressState& s)
{
    char out[line_room + 2];
    std::size_t n = s.shown < line_room ? s.shown : line_room;
    out[0] = '\r';
    std::memset(out + 1, ' ', n);
    out[n + 1] = '\r';
    error_write(out, n + 2);
    s.shown = 0;
}

void draw(ProgressState& s, long long now_ms)
{
    char out[line_room + 1];
    out[0] = '\r';
    std::size_t n = progress_text(s, now_ms, out + 1, line_room);
    // A shorter line than the one shown (after a change of the hour, say)
    // is padded over the rest of it.
    std::size_t padded = n < s.shown && s.shown <= line_room ? s.shown : n;
    std::memset(out + 1 + n, ' ', padded - n);
    error_write(out, padded + 1);
    s.shown = n;
}

}  // namespace

bool progress_due(ProgressState& s, long long now_ms)
{
    long long wait = s.drawn_ever ? progress_every_ms : progress_delay_ms;
    if (now_ms - s.drawn_ms < wait)
        return false;
    s.drawn_ms = now_ms;
    s.drawn_ever = true;
    return true;
}

std::size_t progress_text(const ProgressState& s, long long now_ms, char* out, std::size_t room)
{
    long long seconds = (now_ms - s.started_ms) / 1000;
    unsigned long long tenths = s.bytes / 100'000;
    char elapsed[32];
    if (seconds >= 3600)
        std::snprintf(elapsed, sizeof elapsed, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(elapsed, sizeof elapsed, "%lld:%02lld", seconds / 60, seconds % 60);
    int n = std::snprintf(out, room, "%s: %llu articles, %llu.%llu MB, %s", artindex_tool_name, s.articles, tenths / 10,
                          tenths % 10, elapsed);
    if (n < 0)
        return 0;
    return static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
}

void progress_start()
{
    the_progress = ProgressState{};
    the_progress.on = error_is_terminal();
    if (the_progress.on) {
        the_progress.started_ms = clock_monotonic_ms();
        the_progress.drawn_ms = the_progress.started_ms;
    }
}

void progress_article(unsigned long long bytes)
{
    ProgressState& s = the_progress;
    if (!s.on || !progress_count(s, bytes))
        return;
    long long now = clock_monotonic_ms();
    if (progress_due(s, now))
        draw(s, now);
}

void progress_clear()
{
    if (the_progress.shown > 0)
        blank(the_progress);
}

void progress_end()
{
    progress_clear();
    the_progress.on = false;
}
