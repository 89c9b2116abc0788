#pragma once
// The startup update flow: once per start, ask the release feed for a newer
// version, ask the user, then download, verify, install and restart.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "updater/error.hpp"
#include "updater/update.hpp"
#include "updater/updater.hpp"

namespace orvia::app {

inline constexpr std::string_view kUpdateDialogTitle = "Update available";

// The question's secondary text for the offered version.
std::string update_question(std::string_view version);
// The whole question: information kind, Yes and No, modal, no parent window.
shell::MessageDialogOptions update_dialog(std::string_view version);

// The flow's steps as operations, so the flow can be followed without a feed,
// a display or a package manager. `update_steps` gives the real ones.
struct UpdateSteps {
  std::function<std::expected<updater::Updater, updater::UpdaterError>()> get_updater;
  std::function<std::expected<std::optional<updater::Update>, updater::UpdaterError>(const updater::Updater&)>
      check;
  // Asks whether to install `version`; blocks until the user answers. True
  // for Yes. May fail or throw when the question cannot be asked.
  std::function<std::expected<bool, std::string>(std::string version)> confirm;
  std::function<std::expected<void, updater::UpdaterError>(const updater::Update&)> download_and_install;
  // Ends the process and starts the new version; does not return.
  std::function<void()> restart;
  // Where the question waits (a thread that may block for as long as the user
  // takes) and where the flow goes on once it has the answer.
  std::function<void(std::function<void()>)> run_blocking;
  std::function<void(std::function<void()>)> run_task;
};

// Runs the flow: the updater and the check on the calling thread, the question
// through `run_blocking`, the installation and restart through `run_task`.
// Failures end it silently apart from error records under "app_lib".
void run_update_flow(UpdateSteps steps);

// The real steps for the running shell.
UpdateSteps update_steps(const shell::ShellHandle& shell);

// The task the setup hook starts on the runtime, detached.
void check_for_updates(const shell::ShellHandle& shell);

}  // namespace orvia::app
