#pragma once

// Whether a process id still names a running process.

enum class ProcessStatus { Gone, Own, Foreign };
// Own: signal 0 can be sent. Foreign: it exists but belongs to someone else.
// pid 0 and negative pids are Gone (they name groups, never one process).
ProcessStatus process_status(int pid);
bool process_alive(int pid); // Own or Foreign
