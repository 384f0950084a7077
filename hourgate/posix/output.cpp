/*
 * Ignores SIGPIPE for the whole process, so writing to a closed pipe returns an error instead of
 * killing it.
 */
#include "output.h"

#include <signal.h>

void keep_answer_on_broken_pipe()
{
    signal(SIGPIPE, SIG_IGN);
}
