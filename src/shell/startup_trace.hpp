#pragma once
// Start-up milestones for finding where a start spends its time. With
// ORVIA_TRACE_STARTUP set in the environment, each mark prints one line to
// stderr:
//
//   orvia-trace <wall-clock ms since the epoch> <pid> <what>
//
// (the same clock as `strace -ttt` and a page's performance.timeOrigin, so the
// lines of the UI and web processes and the page line up). Unset, a mark is
// one test of a flag read once per process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace orvia::shell {

inline void trace_startup(const char* what) {
  static const bool on = std::getenv("ORVIA_TRACE_STARTUP") != nullptr;
  if (!on) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::fprintf(stderr, "orvia-trace %.3f %d %s\n",
               static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6,
               static_cast<int>(getpid()), what);
}

}  // namespace orvia::shell
