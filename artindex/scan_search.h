#pragma once

#include <cstddef>
#include <span>

#include "dos_text.h"
#include "scan.h"

// The two searches that the scanner runs over a block, forward only, so that
// it reads each byte a bounded number of times however the bytes lie. Each
// build holds a portable pair and, where the processor offers more, faster
// ones.
struct LineSearch {
    const char* name;
    // The first byte in [p, end) that is a Ctrl-Z, or a line feed followed
    // by M, m or CR (only such a line can begin with the header name, CRs
    // being dropped), or a line feed that is the last byte; end if none. It
    // may stop at a line feed before some other byte too, which costs only
    // a look at that line.
    const char* (*find_line)(const char* p, const char* end);
    // The first line feed, CR or Ctrl-Z in [p, end); end if none.
    const char* (*find_value_stop)(const char* p, const char* end);
};

// Eight bytes at a time in a 64-bit word: runs anywhere. The faster
// searches hand these the ranges too short for one of their vectors.
const char* portable_find_line(const char* p, const char* end);
const char* portable_find_value_stop(const char* p, const char* end);
extern const LineSearch portable_line_search;

// The searches that this build holds and this processor can run, fastest
// first. The list is never empty; scan_block uses its first entry.
std::span<const LineSearch* const> line_searches();

// scan_block with the given searches.
bool scan_block_with(const LineSearch& search, ArticleScan& scan, const char* data, std::size_t size,
                     DosTextWriter& history);
