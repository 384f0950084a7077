#pragma once

// Sweeping lock files: every regular file named "*.lck" (any letter case)
// in a spool tree is deleted, unless a running process holds it or may
// hold it (one the sweep may not open, as another user's).

inline constexpr const char* unjammer_tool_name = "UNJAMMER";

// Deletes every lock file under spooldir that no running process holds.
// With verbose, announces each one on standard output just before the
// attempt, and each lock in use or that it cannot test as kept. Whether a
// deletion succeeds is not looked at: a lock that cannot be deleted stays
// and the sweep goes on.
void sweep_locks(const char* spooldir, bool verbose);
