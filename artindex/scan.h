#pragma once

#include <cstddef>

#include "dos_text.h"

// Finds the Message-ID lines of one article as its bytes arrive, block by
// block, and writes their values to the history. A Message-ID line is a line
// that begins with "Message-ID:" (A to Z in any case); its value is the rest
// of the line after the white space that follows the colon. The article is
// read as DOS text: CRs are dropped wherever they stand and a Ctrl-Z ends it.
struct ArticleScan {
    enum class State { matching, before_value, value, rest_of_line };
    State state = State::matching;
    int matched = 0;  // characters of the header name matched on this line
};

// Scans the next block of the article. true when the block held a Ctrl-Z:
// the article ends there and nothing more of it may be fed.
bool scan_block(ArticleScan& scan, const char* data, std::size_t size, DosTextWriter& history);

// Ends the article: a value that its last line left open gets its line end.
void scan_finish(ArticleScan& scan, DosTextWriter& history);

// Ends an article whose reading failed: a value whose line the failure cut
// short is taken back, since the rest of it is unknown.
void scan_abandon(ArticleScan& scan, DosTextWriter& history);
