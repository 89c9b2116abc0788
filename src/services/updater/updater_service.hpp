#pragma once
// The updater service: reads and keeps the updater settings for the life of
// the process, hands out updaters built from them, and runs the updater's
// page commands (`check`, `download`, `install`, `download_and_install`).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"
#include "shell/service.hpp"
#include "updater/error.hpp"
#include "updater/updater.hpp"

namespace orvia::services {

inline constexpr std::string_view kUpdaterServiceName = "updater";
inline constexpr std::string_view kCheckCommand = "check";

// Facts about how the process was started, recorded once at start-up.
struct ProcessFacts {
  std::vector<std::string> args;                  // the whole command line, program name included
  std::optional<std::filesystem::path> appimage;  // the APPIMAGE variable

  // Reads /proc/self/cmdline and APPIMAGE; writes the AppImage warning
  // record when it applies.
  static ProcessFacts capture();
};

// True when APPIMAGE or APPDIR is set but `exe` does not lie below the
// AppImage runtime's mount point "<temp dir>/.mount_".
bool appimage_mismatch(bool appimage_set, bool appdir_set, const std::filesystem::path& exe,
                       const std::filesystem::path& temp_dir);

// What the service keeps from start-up until the process ends. Read-only.
struct UpdaterState {
  updater::Config config;
  updater::http::HeaderMap headers;               // extra headers given at registration (none here)
  std::optional<std::string> target;              // custom target given at registration (none here)
  updater::VersionComparator version_comparator;  // default comparator (none here)
  std::string app_name;
  base::SemVer current_version;
  ProcessFacts facts;
};

class UpdaterService final : public shell::Service {
 public:
  std::string name() const override { return std::string(kUpdaterServiceName); }
  // Reads the settings block; a rejected block fails with the error's text.
  shell::Result initialize(const shell::ShellHandle& shell, const shell::Json& settings) override;
  // The same without a shell (tests, tools).
  shell::Result configure(const shell::Json& settings, std::string app_name,
                          base::SemVer current_version, ProcessFacts facts);

  std::vector<std::string_view> commands() const override;
  // Its commands wait on the feed, downloads and the package tools.
  bool waits() const override { return true; }
  void run(shell::ServiceCall call) override;

  // Null until configured.
  const UpdaterState* state() const { return state_ ? &*state_ : nullptr; }

  // A builder filled from the state; with a shell, its GUI-thread runner and
  // exit hook are wired to it. Fails only when the service is not configured.
  std::expected<updater::UpdaterBuilder, updater::UpdaterError> builder(
      const std::optional<shell::ShellHandle>& shell) const;

  // The `check` command: offers nothing (null) or stores the Update in the
  // page's table and answers its handle and metadata. Blocks on the network.
  shell::Reply run_check(const shell::Json& args, shell::ResourceTable& resources,
                         const std::optional<shell::ShellHandle>& shell) const;

 private:
  std::optional<UpdaterState> state_;
};

std::shared_ptr<shell::Service> make_updater_service();

// `updater_builder` and `updater` on the shell handle.
std::expected<updater::UpdaterBuilder, updater::UpdaterError> updater_builder(
    const shell::ShellHandle& shell);
std::expected<updater::Updater, updater::UpdaterError> updater(const shell::ShellHandle& shell);

}  // namespace orvia::services
