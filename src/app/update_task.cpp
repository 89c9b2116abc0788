#include "app/update_task.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <utility>

#include "shell/log.hpp"

namespace orvia::app {
namespace {

// The application's records: target "app_lib", source file "src/lib".
template <class... Args>
void record_error(int line, fmt::format_string<Args...> format, Args&&... args) {
  log::target("app_lib")->log(spdlog::source_loc{"src/lib", line, "check_for_updates"}, spdlog::level::err,
                              format, std::forward<Args>(args)...);
}

// Steps 4 to 6, once the user has answered Yes.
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

}  // namespace orvia::app
