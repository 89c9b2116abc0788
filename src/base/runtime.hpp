#pragma once
// The shared asynchronous runtime: a pool of workers for tasks and a separate
// pool for blocking waits (a dialog answer, a child process). Created on first
// use, lives until the process ends.
#include <functional>

namespace orvia::runtime {

// Target of the runtime's records (a task that threw). A contract, listed
// with the other targets in config/contracts.hpp.
inline constexpr const char* kLogTarget = "runtime";

// Runs `task` on a worker. Detached: nothing waits for it. Whatever the task
// throws is caught and recorded.
void spawn(std::function<void()> task);

// Runs `task` on the blocking pool, for work that sleeps or waits.
void spawn_blocking(std::function<void()> task);

}  // namespace orvia::runtime
