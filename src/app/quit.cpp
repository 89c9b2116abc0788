#include "app/quit.hpp"

#include <mutex>
#include <utility>

namespace orvia::app {
namespace {

// The one update under way, for Quit; set and cleared by RunningUpdate.
std::mutex running_mutex;
std::shared_ptr<UpdateProgress> running;
UpdateWindow running_window;

}  // namespace

RunningUpdate::RunningUpdate(std::shared_ptr<UpdateProgress> progress, UpdateWindow window)
    : progress_(std::move(progress)) {
  std::lock_guard lock(running_mutex);
  running = progress_;
  running_window = std::move(window);
}

RunningUpdate::~RunningUpdate() {
  std::lock_guard lock(running_mutex);
  if (running != progress_) return;
  running.reset();
  running_window = {};
}

std::shared_ptr<UpdateProgress> running_update() {
  std::lock_guard lock(running_mutex);
  return running;
}

bool quit_may_end_now() {
  std::lock_guard lock(running_mutex);
  if (!running || running->quit()) return true;
  // Installing: the task ends the program once the install is over; the
  // window says so.
  if (running_window.show) running_window.show(running->view());
  return false;
}

void quit_application(const shell::ShellHandle& shell) {
  if (quit_may_end_now()) shell.exit(0);
}

}  // namespace orvia::app
