#pragma once

// Makes writing to a standard output whose reader has gone fail like any
// other write, instead of ending the process before it gives its answer.
void keep_answer_on_broken_pipe();
