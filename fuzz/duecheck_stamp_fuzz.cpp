// The reader of duecheck's stamp file against a plain reading of the rules,
// with the file fed in blocks whose sizes the fuzzer chooses: the contents
// end at the first Ctrl-Z, every CR is dropped, and the number at the start
// is read as the interval is (white space, one sign, digits), saturating at
// the limits of 64 bits; no number is 0.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "stamp.h"

namespace {

bool is_white(char c)
{
    return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
}

std::int64_t reference_stamp(std::string_view file)
{
    std::string text;
    for (char c : file) {
        if (c == '\x1a')
            break;
        if (c != '\r')
            text += c;
    }
    std::size_t at = 0;
    while (at < text.size() && is_white(text[at]))
        ++at;
    bool minus = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        minus = text[at++] == '-';
    std::size_t digits = at;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // Leading zeros aside, more than 19 digits is past every 64-bit value;
    // up to 19, unsigned 64 bits hold the magnitude exactly.
    while (at < digits && text[at] == '0')
        ++at;
    std::string_view number(text.data() + at, digits - at);
    if (number.size() > 19)
        return minus ? INT64_MIN : INT64_MAX;
    std::uint64_t magnitude = 0;
    for (char c : number)
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (minus)
        return magnitude >= std::uint64_t{1} << 63 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return magnitude > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The block sizes come from the end of the input, the file is the rest;
    // no sizes means one block.
    FuzzedDataProvider provider(data, size);
    std::vector<std::size_t> blocks(provider.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (std::size_t& block : blocks)
        block = provider.ConsumeIntegralInRange<std::size_t>(1, 64);
    std::string file = provider.ConsumeRemainingBytesAsString();

    StampScan scan;
    std::size_t at = 0;
    for (std::size_t i = 0; at < file.size(); ++i) {
        std::size_t block = blocks.empty() ? file.size() : std::min(blocks[i % blocks.size()], file.size() - at);
        if (stamp_scan_block(scan, file.data() + at, block))
            break;
        at += block;
    }
    std::int64_t got = stamp_scan_value(scan);
    std::int64_t expected = reference_stamp(file);
    if (got != expected) {
        std::fprintf(stderr, "stamp reader gives %lld where the rules give %lld\n", static_cast<long long>(got),
                     static_cast<long long>(expected));
        std::abort();
    }
    return 0;
}
