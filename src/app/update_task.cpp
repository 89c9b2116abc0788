#include "app/update_task.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <utility>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "config/contracts.hpp"
#include "services/updater/updater_service.hpp"
#include "updater/download.hpp"

namespace orvia::app {
namespace {

// The application's records: target "app_lib" (a contract), source file
// "src/lib".
template <class... Args>
void record_error(int line, fmt::format_string<Args...> format, Args&&... args) {
  log::target(contracts::log_target::app)
      ->log(spdlog::source_loc{"src/lib", line, "check_for_updates"}, spdlog::level::err, format,
            std::forward<Args>(args)...);
}

// Once the user has said Yes: download, verify, install, then restart, with
// the update window showing each step.
void install_and_restart(const std::shared_ptr<UpdateSteps>& steps, const updater::Update& update) {
  auto progress = std::make_shared<UpdateProgress>(steps->product_name, update.version);
  const UpdateWindow window = steps->open_window(
      progress->view(), [progress] { return progress->dismiss() != Dismissal::Ignored; });
  RunningUpdate registration(progress, window);

  auto installed = steps->download_and_install(update, progress_hooks(progress, window));
  if (progress->stage() == UpdateStage::Cancelled) {
    // Cancel (or Quit) during the download: like No, nothing to report.
    return;
  }
  if (!installed) {
    record_error(__LINE__, "update install failed: {}", installed.error().to_string());
    if (progress->fail(installed.error().to_string())) {
      window.show(progress->view());
    } else {
      steps->exit();
    }
    return;
  }
  if (!progress->advance(UpdateStage::Restarting)) {
    // The user quit while it installed: the new version starts next time.
    steps->exit();
    return;
  }
  window.show(progress->view());
  steps->restart();
}

}  // namespace

std::string update_question(std::string_view version, std::string_view product) {
  return fmt::format("{} {} is available. Install and restart now?", product, version);
}

updater::TransferHooks progress_hooks(const std::shared_ptr<UpdateProgress>& progress,
                                      const UpdateWindow& window) {
  updater::TransferHooks hooks;
  hooks.stop = progress->stop_token();
  hooks.on_chunk = [progress, window](std::size_t length, std::optional<std::uint64_t> total) {
    if (progress->add_chunk(length, total)) window.show(progress->view());
  };
  // A step refused means the update was cancelled, which also asked the
  // hooks' stop: the download then ends there.
  hooks.on_download_finish = [progress, window] {
    if (progress->advance(UpdateStage::Verifying)) window.show(progress->view());
  };
  hooks.before_install = [progress, window] {
    if (progress->advance(UpdateStage::Installing)) window.show(progress->view());
  };
  return hooks;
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
  // thread meant for waiting, and the flow goes on there.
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
    // Downloading and installing wait as long as the question did: on
    // this same blocking thread.
    install_and_restart(steps, *update);
  });
}

shell::MessageDialogOptions update_dialog(std::string_view version, std::string_view product) {
  shell::MessageDialogOptions question;
  question.heading = std::string(kUpdateDialogTitle);
  question.message = update_question(version, product);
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
    const auto answer = ORVIA_TRY(
        shell.message_dialog_blocking(update_dialog(version, shell.config().product_name)));
    return answer == shell::dialog_answer::yes;
  };
  steps.download_and_install = [](const updater::Update& update,
                                  const updater::TransferHooks& hooks) {
    return update.download_and_install(hooks);
  };
  steps.product_name = shell.config().product_name;
  steps.open_window = [shell](shell::ProgressView first, std::function<bool()> on_dismiss) {
    shell::ProgressWindowOptions options;
    options.title = shell.config().product_name;
    options.view = std::move(first);
    options.on_dismiss = std::move(on_dismiss);
    const shell::ProgressWindow window = shell.open_progress_window(std::move(options));
    return UpdateWindow{[window](shell::ProgressView view) { window.show(std::move(view)); },
                        [window] { window.close(); }};
  };
  steps.exit = [shell] { shell.exit(0); };
  steps.restart = [shell] { shell.restart(); };
  steps.run_blocking = [](std::function<void()> work) { runtime::spawn_blocking(std::move(work)); };
  return steps;
}

void check_for_updates(const shell::ShellHandle& shell) { run_update_flow(update_steps(shell)); }

}  // namespace orvia::app
