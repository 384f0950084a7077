#pragma once

// The processors that a job object's CPU rate control leaves a process in
// it, from what QueryInformationJobObject tells of it: `flags` is its
// ControlFlags and `rate` the DWORD after them (the CpuRate, or the MinRate
// and MaxRate in its low and high word), in hundredths of a percent of all
// the machine's `processors`. To the nearest and at least 1, or 0 when no
// cap applies: control off, shares by weight, or a rate that is not a hard
// cap (one the job may pass while processors are idle).
int job_rate_processors(unsigned long flags, unsigned long rate, int processors);
