#include "window.h"

#include <cstdint>

namespace {

bool is_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The low 16 bits as two's complement, done in unsigned arithmetic so that
// nothing overflows a signed type on the way.
std::int16_t low_16_bits(std::uint32_t value)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(value & 0xffffu));
}

// Reads one number at text. The position after it, or nullptr when there is
// no number there.
const char* read_number(const char* text, std::int16_t* value)
{
    while (is_white_space(*text))
        ++text;
    bool minus = false;
    if (*text == '+' || *text == '-') {
        minus = *text == '-';
        ++text;
    }
    if (!is_digit(*text))
        return nullptr;
    std::uint64_t magnitude = 0;
    while (is_digit(*text)) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*text - '0');
        ++text;
        if (magnitude > UINT32_MAX) {
            *value = minus ? 0 : -1;
            return text;
        }
    }
    std::uint32_t low = static_cast<std::uint32_t>(magnitude);
    *value = low_16_bits(minus ? 0u - low : low);
    return text;
}

}  // namespace

int window_read(const char* text, Window* window)
{
    const char separators[] = ":-:";
    std::int16_t numbers[4];
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*text != separators[i - 1])
                return -1;
            ++text;
        }
        text = read_number(text, &numbers[i]);
        if (text == nullptr)
            return -1;
    }
    *window = Window{numbers[0], numbers[1], numbers[2], numbers[3]};
    return 0;
}

std::int16_t hhmm_value(std::int16_t hour, std::int16_t minute)
{
    // Negative values convert modulo 2^32, which keeps the low 16 bits right.
    return low_16_bits(static_cast<std::uint32_t>(hour) * 100u + static_cast<std::uint32_t>(minute));
}

bool window_contains(std::int16_t start, std::int16_t end, std::int16_t clock)
{
    if (start >= end)
        return clock >= start || clock < end;
    return clock >= start && clock < end;
}

bool window_inside(const Window& window, int hour, int minute)
{
    std::int16_t clock = hhmm_value(static_cast<std::int16_t>(hour), static_cast<std::int16_t>(minute));
    return window_contains(hhmm_value(window.start_hour, window.start_minute),
                           hhmm_value(window.end_hour, window.end_minute), clock);
}
