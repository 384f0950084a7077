#include "output.h"

// A broken pipe raises no signal here: writes to it already just fail.
void keep_answer_on_broken_pipe() {}
