#pragma once
// A small window of its own that reports a long piece of work: a heading, a
// progress bar (a fraction, or pulsing while the amount is unknown), a line of
// detail and at most one button. It is not modal and has no parent, so it
// shows even while every other window is hidden, and the rest of the program
// stays usable beside it.
//
// Plain C++: the shell builds and changes the window on the GUI thread; the
// handle may be used from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvia::shell {

namespace detail {
class Shell;
struct ProgressWindowState;
}  // namespace detail

// Everything the window shows at one moment.
struct ProgressView {
  enum class Bar { Hidden, Fraction, Pulse };

  std::string heading;  // bold, first line
  Bar bar = Bar::Pulse;
  double fraction = 0.0;  // Bar::Fraction: from 0 to 1
  std::string detail;     // below the bar; selectable, wraps; may be empty
  // The one button's label, with "_" before its mnemonic; none: no button.
  std::optional<std::string> button;
  // Whether closing the window (title bar, Escape) counts as the button;
  // when false the window stays until the program closes it.
  bool dismissable = true;

  friend bool operator==(const ProgressView&, const ProgressView&) = default;
};

struct ProgressWindowOptions {
  std::string title;  // the window title
  ProgressView view;  // shown first
  // Runs on the GUI thread when the user presses the button or closes a
  // dismissable window; the window closes when it returns true.
  std::function<bool()> on_dismiss;
};

// A handle to one progress window; copies address the same window. Calls
// from other threads are posted to the GUI thread and applied in order.
class ProgressWindow {
 public:
  // Shows `view` in place of what the window showed.
  void show(ProgressView view) const;
  // Closes the window for good; later calls do nothing.
  void close() const;

 private:
  friend class ShellHandle;
  explicit ProgressWindow(std::shared_ptr<detail::ProgressWindowState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::ProgressWindowState> state_;
};

}  // namespace orvia::shell
