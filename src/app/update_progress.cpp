/*
 * Keeps the state of one update and turns it into what the update window shows. The downloading
 * thread adds bytes and moves the stage on, while the GUI thread dismisses or quits; whichever
 * takes the mutex first decides. The stage runs from Downloading through Verifying and Installing
 * to Restarting, unless it leaves that path for Cancelled or Failed. Cancelling also requests a
 * stop through the token that the download hooks carry.
 */
#include "app/update_progress.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace orvia::app {

std::string downloading_heading(std::string_view product, std::string_view version) {
  return fmt::format("Downloading {} {}…", product, version);
}

std::string transfer_text(std::uint64_t received, std::optional<std::uint64_t> total) {
  struct Unit {
    double size;
    std::string_view name;
  };
  static constexpr std::array<Unit, 3> kUnits{{{1e9, "GB"}, {1e6, "MB"}, {1e3, "kB"}}};
  // The total picks the unit for both figures, so the unit stays put while the amount grows:
  // 500000 of 85000000 bytes reads "0.5 of 85.0 MB", not a figure in kB.
  const std::uint64_t reference = total.value_or(received);
  Unit unit{1.0, "bytes"};
  for (const Unit& u : kUnits) {
    if (static_cast<double>(reference) >= u.size) {
      unit = u;
      break;
    }
  }
  if (unit.name == "bytes") {
    return total ? fmt::format("{} of {} bytes", received, *total)
                 : fmt::format("{} bytes", received);
  }
  const double shown = static_cast<double>(received) / unit.size;
  if (!total) return fmt::format("{:.1f} {}", shown, unit.name);
  return fmt::format("{:.1f} of {:.1f} {}", shown, static_cast<double>(*total) / unit.size,
                     unit.name);
}

bool ProgressThrottle::due(Clock::time_point now, std::uint64_t received,
                           std::optional<std::uint64_t> total) {
  // The last figure matters most: "85.0 of 85.0 MB" is never held back.
  const bool reaches_total = total && received >= *total && !reached_total_;
  // A refused report leaves last_ alone, so the interval runs from the last one let through: with
  // 250 ms, reports at 0, 100 and 260 ms give true, false, true. reached_total_ lets the total
  // skip the wait just once; chunks after it are throttled again.
  if (last_ && !reaches_total && now - *last_ < interval_) return false;
  if (reaches_total) reached_total_ = true;
  last_ = now;
  return true;
}

UpdateProgress::UpdateProgress(std::string product, std::string version,
                               std::chrono::milliseconds interval)
    : product_(std::move(product)), version_(std::move(version)), throttle_(interval) {}

bool UpdateProgress::add_chunk(std::size_t length, std::optional<std::uint64_t> total,
                               Clock::time_point now) {
  std::lock_guard lock(mutex_);
  received_ += length;
  total_ = total;
  // The stage is tested first, so a chunk arriving after a cancel is still counted but neither
  // asks for a refresh nor touches the throttle.
  return stage_ == UpdateStage::Downloading && throttle_.due(now, received_, total_);
}

bool UpdateProgress::advance(UpdateStage next) {
  std::lock_guard lock(mutex_);
  const bool in_order = (stage_ == UpdateStage::Downloading && next == UpdateStage::Verifying) ||
                        (stage_ == UpdateStage::Verifying && next == UpdateStage::Installing) ||
                        (stage_ == UpdateStage::Installing && next == UpdateStage::Restarting);
  // Quit while installing waits for the install, but then ends the program
  // rather than starting the new version.
  if (!in_order || quit_) return false;
  stage_ = next;
  return true;
}

bool UpdateProgress::fail(std::string text) {
  std::lock_guard lock(mutex_);
  // A cancel is final: an error reported after it does not turn the stage into a failure.
  if (stage_ == UpdateStage::Cancelled) return false;
  stage_ = UpdateStage::Failed;
  failure_ = std::move(text);
  return !quit_;
}

void UpdateProgress::cancel_locked() {
  stage_ = UpdateStage::Cancelled;
  // Stop callbacks run inside this call with mutex_ still held, so one that calls a locking method
  // of this object would deadlock.
  stop_.request_stop();
}

Dismissal UpdateProgress::dismiss() {
  std::lock_guard lock(mutex_);
  switch (stage_) {
    case UpdateStage::Downloading:
      cancel_locked();
      return Dismissal::Cancelled;
    case UpdateStage::Failed:
    case UpdateStage::Cancelled:
      return Dismissal::Closed;
    case UpdateStage::Verifying:
    case UpdateStage::Installing:
    case UpdateStage::Restarting:
      break;
  }
  return Dismissal::Ignored;
}

bool UpdateProgress::quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  switch (stage_) {
    case UpdateStage::Downloading:
    case UpdateStage::Verifying:
      // Nothing is on disk yet: stop here, install nothing.
      cancel_locked();
      return true;
    // quit_ stays set, so when the install ends, advance() refuses Restarting or fail() returns
    // false, and the task ends the program either way.
    case UpdateStage::Installing:
      return false;
    case UpdateStage::Restarting:
    case UpdateStage::Failed:
    case UpdateStage::Cancelled:
      break;
  }
  return true;
}

UpdateStage UpdateProgress::stage() const {
  std::lock_guard lock(mutex_);
  return stage_;
}

bool UpdateProgress::quit_requested() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

shell::ProgressView UpdateProgress::view() const {
  std::lock_guard lock(mutex_);
  return view_locked();
}

shell::ProgressView UpdateProgress::view_locked() const {
  using Bar = shell::ProgressView::Bar;
  shell::ProgressView view;
  view.dismissable = false;
  switch (stage_) {
    case UpdateStage::Downloading:
    case UpdateStage::Cancelled:
      view.heading = downloading_heading(product_, version_);
      // A total of zero is treated like an unknown one, which keeps zero out of the division
      // below.
      if (total_ && *total_ > 0) {
        view.bar = Bar::Fraction;
        view.fraction =
            std::min(1.0, static_cast<double>(received_) / static_cast<double>(*total_));
      } else {
        view.bar = Bar::Pulse;
      }
      view.detail = transfer_text(received_, total_);
      view.button = std::string(kCancelLabel);
      view.dismissable = true;
      break;
    case UpdateStage::Verifying:
      view.heading = std::string(kVerifyingHeading);
      view.detail = transfer_text(received_, total_);
      break;
    case UpdateStage::Installing:
      view.heading = std::string(kInstallingHeading);
      if (quit_)
        view.detail = fmt::format("{} will quit when the installation has finished.", product_);
      break;
    case UpdateStage::Restarting:
      view.heading = std::string(kRestartingHeading);
      break;
    case UpdateStage::Failed:
      view.heading = std::string(kUpdateFailedHeading);
      view.bar = Bar::Hidden;
      view.detail = failure_;
      view.button = std::string(kCloseLabel);
      view.dismissable = true;
      break;
  }
  return view;
}

}  // namespace orvia::app
