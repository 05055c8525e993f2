#include "core/process_status.h"

#include <cerrno>
#include <signal.h>
#include <sys/types.h>

ProcessStatus process_status(int pid) {
  // kill(0) and kill(-n) address process groups, never one process.
  if (pid <= 0)
    return ProcessStatus::Gone;
  if (::kill(pid_t(pid), 0) == 0)
    return ProcessStatus::Own;
  return errno == EPERM ? ProcessStatus::Foreign : ProcessStatus::Gone;
}

bool process_alive(int pid) { return process_status(pid) != ProcessStatus::Gone; }
