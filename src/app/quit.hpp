#pragma once
// Quit while an update runs: the application-wide rule, and the running
// update it is judged by.
#include <functional>
#include <memory>

#include "app/update_progress.hpp"
#include "shell/shell.hpp"

namespace orvia::app {

// The update window as the flow drives it.
struct UpdateWindow {
  std::function<void(shell::ProgressView)> show;
  std::function<void()> close;
};

// Makes an update and its window reachable for Quit while it lives (the
// update's task holds it from Yes to the end).
class RunningUpdate {
 public:
  RunningUpdate(std::shared_ptr<UpdateProgress> progress, UpdateWindow window);
  ~RunningUpdate();
  RunningUpdate(const RunningUpdate&) = delete;
  RunningUpdate& operator=(const RunningUpdate&) = delete;

 private:
  std::shared_ptr<UpdateProgress> progress_;
};

// The update between Yes and its end, if one is under way.
std::shared_ptr<UpdateProgress> running_update();

// Quit asked for: true when the program may end now (a download under way
// is cancelled first); false while an install runs, which the task lets
// finish before it ends the program.
bool quit_may_end_now();
// The tray's Quit, by the rule above.
void quit_application(const shell::ShellHandle& shell);

}  // namespace orvia::app
