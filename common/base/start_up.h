#pragma once

// What every tool does first in main, whatever the platform.

// Makes sure descriptors 0, 1 and 2 are open, on the null device where they
// were not, so that no file the tool opens can take the place of a standard
// stream and receive its messages; and makes writing to a pipe whose reader
// has gone, or past a limit on the size of files, fail like any other
// write, instead of ending the process before it has given its answer (or
// with a lock still held).
void guard_standard_descriptors();
