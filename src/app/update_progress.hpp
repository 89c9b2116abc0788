#pragma once
// What the update window shows between the user's Yes and the restart, and
// the one state both the update task and the GUI thread act on: the stage
// reached, the bytes received, and whether the user cancelled or quit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shell/progress_window.hpp"

namespace orvia::app {

inline constexpr std::string_view kUpdateFailedHeading = "The update could not be installed.";
inline constexpr std::string_view kVerifyingHeading = "Verifying…";
inline constexpr std::string_view kInstallingHeading = "Installing…";
inline constexpr std::string_view kRestartingHeading = "Restarting…";
inline constexpr std::string_view kCancelLabel = "_Cancel";
inline constexpr std::string_view kCloseLabel = "_Close";

// "Downloading Orvia Business Workspace 0.2.0…"
std::string downloading_heading(std::string_view product, std::string_view version);

// The amount received and the total, as a desktop's file manager writes
// sizes (powers of 1000, one decimal), in the unit that suits the total (or
// the amount, when the total is unknown): "12.3 of 85.0 MB", "512.0 kB",
// "1.2 of 2.0 GB".
std::string transfer_text(std::uint64_t received, std::optional<std::uint64_t> total);

// Lets progress through at most once per interval, so a fast transfer does
// not flood the GUI thread: the first report, a report that reaches the
// announced total, and otherwise one per `interval`.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressThrottle(std::chrono::milliseconds interval) : interval_(interval) {}
  bool due(Clock::time_point now, std::uint64_t received, std::optional<std::uint64_t> total);

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_;
  bool reached_total_ = false;
};

// How often the window is refreshed while bytes arrive.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

enum class UpdateStage { Downloading, Verifying, Installing, Restarting, Failed, Cancelled };

// What the user's button or window close did.
enum class Dismissal {
  Cancelled,  // the download stops; close the window
  Closed,     // the failure was read; close the window
  Ignored,    // nothing to cancel any more (installing)
};

// The update after Yes. Thread-safe: the task reports the steps, the GUI
// thread the user's choices; each change happens whole under one lock, so a
// Cancel and the end of the download never both win.
class UpdateProgress {
 public:
  using Clock = std::chrono::steady_clock;

  UpdateProgress(std::string product, std::string version,
                 std::chrono::milliseconds interval = kProgressInterval);

  // --- the task
  // Counts a received chunk; true when the window is due for a refresh.
  bool add_chunk(std::size_t length, std::optional<std::uint64_t> total,
                 Clock::time_point now = Clock::now());
  // Moves to `next` (Verifying after Downloading, Installing after
  // Verifying, Restarting after Installing). False, and no move, when the
  // user cancelled or quit first: the task then stops without installing or
  // restarting.
  bool advance(UpdateStage next);
  // The failure's display text is shown. False when the user asked to quit
  // while installing: the program should end now instead.
  bool fail(std::string text);

  // --- the GUI thread
  Dismissal dismiss();
  // The user quits the program. True when it may end at once (a download is
  // cancelled first); false while installing, which must finish: the task
  // ends the program when it has.
  bool quit();

  UpdateStage stage() const;
  bool quit_requested() const;
  std::stop_token stop_token() const { return stop_.get_token(); }
  shell::ProgressView view() const;

 private:
  shell::ProgressView view_locked() const;
  void cancel_locked();

  mutable std::mutex mutex_;
  const std::string product_;
  const std::string version_;
  UpdateStage stage_ = UpdateStage::Downloading;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  std::string failure_;
  bool quit_ = false;
  ProgressThrottle throttle_;
  std::stop_source stop_;
};

}  // namespace orvia::app
