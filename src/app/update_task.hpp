#pragma once
// The startup update flow: once per start, ask the release feed for a newer
// version, ask the user, then download, verify, install and restart.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/quit.hpp"
#include "app/update_progress.hpp"
#include "config/shell_config.hpp"
#include "shell/shell.hpp"
#include "updater/error.hpp"
#include "updater/update.hpp"
#include "updater/updater.hpp"

namespace orvia::app {

inline constexpr std::string_view kUpdateDialogTitle = "Update available";

// The question's secondary text for the offered version of `product`.
std::string update_question(std::string_view version,
                            std::string_view product = config::product_name);
// The whole question: information kind, Yes and No, modal, no parent window.
shell::MessageDialogOptions update_dialog(std::string_view version,
                                          std::string_view product = config::product_name);

// The flow's steps as operations, so the flow can be followed without a feed,
// a display or a package manager. `update_steps` gives the real ones.
struct UpdateSteps {
  std::function<std::expected<updater::Updater, updater::UpdaterError>()> get_updater;
  std::function<std::expected<std::optional<updater::Update>, updater::UpdaterError>(
      const updater::Updater&)>
      check;
  // Asks whether to install `version`; blocks until the user answers. True
  // for Yes. May fail or throw when the question cannot be asked.
  std::function<std::expected<bool, std::string>(std::string version)> confirm;
  std::function<std::expected<void, updater::UpdaterError>(const updater::Update&,
                                                           const updater::TransferHooks&)>
      download_and_install;
  // The product name the update window shows.
  std::string product_name;
  // Opens the update window showing `first`; `on_dismiss` runs on the GUI
  // thread when the user presses its button or closes it, and the window
  // closes when it returns true.
  std::function<UpdateWindow(shell::ProgressView first, std::function<bool()> on_dismiss)>
      open_window;
  // Ends the program (the user quit while the update installed).
  std::function<void()> exit;
  // Ends the process and starts the new version; does not return.
  std::function<void()> restart;
  // Where the question waits (a thread that may block for as long as the user
  // takes), and the download, the install (the package tool, the password
  // prompt) and the restart after it.
  std::function<void(std::function<void()>)> run_blocking;
};

// Runs the flow: the updater and the check on the calling thread (a blocking
// worker: the feed may be slow), the question and then the download,
// installation and restart through `run_blocking`. None of it holds a
// runtime worker, which page calls need.
// Failures before the question end it silently apart from error records
// under "app_lib"; after Yes, the update window shows each step and a
// failure, and Cancel during the download ends it like No.
void run_update_flow(UpdateSteps steps);

// The hooks that feed `progress` and, at most every few hundred
// milliseconds, `window`, from the downloading thread; the user's Cancel
// (and Quit before the install) is their stop.
updater::TransferHooks progress_hooks(const std::shared_ptr<UpdateProgress>& progress,
                                      const UpdateWindow& window);

// The real steps for the running shell.
UpdateSteps update_steps(const shell::ShellHandle& shell);

// The task the setup hook starts on the runtime, detached.
void check_for_updates(const shell::ShellHandle& shell);

}  // namespace orvia::app
