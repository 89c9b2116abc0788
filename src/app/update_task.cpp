#include "app/update_task.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <utility>

#include "services/updater/updater_service.hpp"
#include "shell/log.hpp"
#include "shell/runtime.hpp"

namespace orvia::app {
namespace {

// The application's records: target "app_lib", source file "src/lib".
template <class... Args>
void record_error(int line, fmt::format_string<Args...> format, Args&&... args) {
  log::target("app_lib")->log(spdlog::source_loc{"src/lib", line, "check_for_updates"}, spdlog::level::err,
                              format, std::forward<Args>(args)...);
}

// Once the user has said Yes: download, verify, install, then restart.
void install_and_restart(const std::shared_ptr<UpdateSteps>& steps, const updater::Update& update) {
  if (auto installed = steps->download_and_install(update); !installed) {
    record_error(__LINE__, "update install failed: {}", installed.error().to_string());
    return;
  }
  steps->restart();
}

}  // namespace

std::string update_question(std::string_view version) {
  return fmt::format("Orvia Business Workspace {} is available. Install and restart now?", version);
}

void run_update_flow(UpdateSteps steps_in) {
  auto steps = std::make_shared<UpdateSteps>(std::move(steps_in));

  auto updater = steps->get_updater();
  if (!updater) {
    record_error(__LINE__, "updater unavailable: {}", updater.error().to_string());
    return;
  }
  auto offered = steps->check(*updater);
  if (!offered) {
    record_error(__LINE__, "update check failed: {}", offered.error().to_string());
    return;
  }
  if (!offered->has_value()) return;

  // The question may stay open for as long as the user likes: it waits on a
  // thread meant for waiting, and the flow resumes as a task afterwards.
  auto update = std::make_shared<updater::Update>(std::move(**offered));
  steps->run_blocking([steps, update, version = update->version]() mutable {
    bool agreed = false;
    try {
      auto answer = steps->confirm(std::move(version));
      // A question that could not be asked is the same as No, without a record.
      agreed = answer.has_value() && *answer;
    } catch (...) {
      agreed = false;
    }
    if (!agreed) return;
    steps->run_task([steps, update] { install_and_restart(steps, *update); });
  });
}

shell::MessageDialogOptions update_dialog(std::string_view version) {
  shell::MessageDialogOptions question;
  question.heading = std::string(kUpdateDialogTitle);
  question.message = update_question(version);
  question.kind = shell::DialogKind::Info;
  question.buttons = shell::DialogButtons::yes_no();
  // No parent: the question stands on its own and stays when the main
  // window is closed to the tray.
  question.parent = std::nullopt;
  return question;
}

UpdateSteps update_steps(const shell::ShellHandle& shell) {
  UpdateSteps steps;
  steps.get_updater = [shell] { return services::updater(shell); };
  steps.check = [](const updater::Updater& u) { return u.check(); };
  steps.confirm = [shell](std::string version) -> std::expected<bool, std::string> {
    auto answer = shell.message_dialog_blocking(update_dialog(version));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return *answer == shell::dialog_answer::yes;
  };
  steps.download_and_install = [](const updater::Update& update) {
    // No progress is shown anywhere.
    return update.download_and_install([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  };
  steps.restart = [shell] { shell.restart(); };
  steps.run_blocking = [](std::function<void()> work) { runtime::spawn_blocking(std::move(work)); };
  steps.run_task = [](std::function<void()> work) { runtime::spawn(std::move(work)); };
  return steps;
}

void check_for_updates(const shell::ShellHandle& shell) { run_update_flow(update_steps(shell)); }

}  // namespace orvia::app
