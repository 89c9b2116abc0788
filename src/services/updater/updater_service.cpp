/*
 * Keeps one validated set of updater settings in state_ and answers the page's update commands
 * from it. Start-up goes through initialize, which captures the process facts and passes them to
 * configure; until configure has succeeded, builder fails and so does everything that relies on
 * it. For a check, builder turns the state into a fresh UpdaterBuilder, the page's arguments are
 * laid over it, and an offered Update goes into the page's resource table. The id returned there
 * is what the page later sends back to the install commands. Native callers reach the same builder
 * through updater_builder and updater.
 */
#include "services/updater/updater_service.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "bridge/args.hpp"
#include "config/build_settings.hpp"
#include "config/process_info.hpp"
#include "services/updater/download_command.hpp"
#include "services/updater/install_command.hpp"
#include "shell/desktop_proxy.hpp"

namespace orvia::services {

namespace {

constexpr std::string_view kProxy = "proxy";
constexpr std::string_view kTarget = "target";
constexpr std::string_view kAllowDowngrades = "allowDowngrades";
constexpr std::string_view kAppImageWarning =
    "`APPDIR` or `APPIMAGE` environment variable found but this application was not detected as an "
    "AppImage; "
    "this might be a security issue.";
constexpr std::string_view kNotConfigured = "the updater service is not registered";

// Arguments of one `check` call. An empty optional means the page gave no value, and run_check
// then leaves the builder's setting from the state alone.
struct CheckArgs {
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<base::Url> proxy;
  std::optional<std::string> target;
  bool allow_downgrades = false;
};

std::expected<CheckArgs, std::string> decode_check_args(const shell::Json& args) {
  constexpr std::string_view command = kCheckCommand;
  CheckArgs out;
  auto headers = ORVIA_TRY(decode_header_pairs(args, command));
  out.headers = std::move(headers);

  auto timeout = ORVIA_TRY(decode_timeout(args, command));
  out.timeout = timeout;

  auto proxy = ORVIA_TRY(bridge::opt_string(args, kProxy, command));
  if (proxy) {
    auto url = base::Url::parse(*proxy);
    if (!url) {
      // The rejected value is echoed back to the page, so it passes through redact_url_text first;
      // quoting the raw text would skip that step.
      return std::unexpected(bridge::invalid_value_error(
          kProxy, command, bridge::describe_found(base::redact_url_text(*proxy)), url.error()));
    }
    out.proxy = std::move(*url);
  }

  auto target = ORVIA_TRY(bridge::opt_string(args, kTarget, command));
  out.target = std::move(target);

  auto allow = ORVIA_TRY(bridge::opt_bool(args, kAllowDowngrades, command));
  // A missing flag counts as false, so the comparator from the state, if there is one, stays in
  // force.
  out.allow_downgrades = allow.value_or(false);
  return out;
}

// Any difference, build part included, counts as an update.
bool differs(const base::SemVer& current, const updater::RemoteRelease& release) {
  // This tests for inequality and knows no order: with 1.2.3 running, a release 1.2.2 counts as an
  // update just as 1.2.4 does. That is why run_check uses it only when the page allows downgrades.
  const auto& v = release.version;
  return v.major != current.major || v.minor != current.minor || v.patch != current.patch ||
         v.pre != current.pre || v.build != current.build;
}

}  // namespace

// ---------------------------------------------------------------- facts --

bool appimage_mismatch(bool appimage_set, bool appdir_set, const std::filesystem::path& exe,
                       const std::filesystem::path& temp_dir) {
  if (!appimage_set && !appdir_set) return false;
  // The comparison is on plain text and the prefix has no closing slash, because the mount
  // directory's name continues after it. With /tmp as the temp directory,
  // /tmp/.mount_AppXy/usr/bin/app matches and gives false, while /usr/bin/app gives true. An empty
  // exe never matches.
  const std::string mount_prefix = (temp_dir / ".mount_").string();
  return !exe.string().starts_with(mount_prefix);
}

// The executable and temp directory are looked up only when one of the two variables is set;
// otherwise just the command line is recorded.
ProcessFacts ProcessFacts::capture() {
  ProcessFacts facts;
  facts.args = config::command_line();
  const char* appimage = std::getenv("APPIMAGE");
  const char* appdir = std::getenv("APPDIR");
  if (appimage != nullptr || appdir != nullptr) {
    std::error_code ec;
    // The error_code overload keeps a missing or unusable temp directory from throwing; /tmp is
    // used below in that case.
    const auto temp_dir = std::filesystem::temp_directory_path(ec);
    const auto exe = updater::resolve_current_exe();
    // If the executable cannot be resolved, the empty path makes appimage_mismatch return true, so
    // the warning is logged.
    const std::filesystem::path exe_path = exe ? *exe : std::filesystem::path();
    const std::filesystem::path temp = ec ? std::filesystem::path("/tmp") : temp_dir;
    if (appimage_mismatch(appimage != nullptr, appdir != nullptr, exe_path, temp)) {
      log::target(updater::kLogTarget)->warn("{}", kAppImageWarning);
    }
    // Only the AppImage this executable runs from is ours to replace: a
    // value inherited from a shell that another AppImage started names that
    // other program, and the running executable is the file to update.
    if (auto trusted = config::trusted_appimage(appimage, exe_path.string(), temp.string())) {
      facts.appimage = std::filesystem::path(*trusted);
    }
  }
  return facts;
}

// -------------------------------------------------------------- service --

shell::Result UpdaterService::initialize(const shell::ShellHandle& shell,
                                         const shell::Json& settings) {
  const auto& config = shell.config();
  return configure(settings, config.product_name, config.version, ProcessFacts::capture());
}

// The new state is assembled in a local and moved into state_ only after the settings were
// accepted. A rejected block therefore leaves state_ as it was, and a second successful call
// replaces the whole state.
shell::Result UpdaterService::configure(const shell::Json& settings, std::string app_name,
                                        base::SemVer current_version, ProcessFacts facts) {
  auto config = updater::read_settings(settings);
  if (!config) return std::unexpected(config.error().to_string());
  UpdaterState state;
  state.config = std::move(*config);
  state.app_name = std::move(app_name);
  state.current_version = std::move(current_version);
  state.facts = std::move(facts);
  state_ = std::move(state);
  return {};
}

// Keep this list in step with the branches in run: a name listed here without a branch there is
// answered with "not found".
std::vector<std::string_view> UpdaterService::commands() const {
  return {kCheckCommand, kDownloadCommand, kInstallCommand, kDownloadAndInstallCommand};
}

void UpdaterService::run(shell::ServiceCall call) {
  // The table is checked before the command name because each command below dereferences it. Every
  // path through this method calls respond once, after the blocking work is done.
  if (!call.resources) {
    call.respond(shell::Reply::failure("the calling page has no resource table"));
    return;
  }
  if (call.command == kCheckCommand) {
    call.respond(run_check(call.args, *call.resources, call.shell));
  } else if (call.command == kDownloadCommand) {
    call.respond(run_download_command(call.args, *call.resources, call.emit));
  } else if (call.command == kInstallCommand) {
    call.respond(run_install_command(call.args, *call.resources));
  } else if (call.command == kDownloadAndInstallCommand) {
    call.respond(run_download_and_install_command(call.args, *call.resources, call.emit));
  } else {
    call.respond(shell::Reply::failure("Command " + call.command + " not found"));
  }
}

std::expected<updater::UpdaterBuilder, updater::UpdaterError> UpdaterService::builder(
    const std::optional<shell::ShellHandle>& shell) const {
  if (!state_)
    return std::unexpected(updater::UpdaterError::shell_error(std::string(kNotConfigured)));
  // The state is only read here, so settings a caller adds to the returned builder do not carry
  // over to the next one.
  const UpdaterState& s = *state_;
  updater::UpdaterBuilder b(s.app_name, s.current_version, s.config);
  b.headers(s.headers);
  if (s.target) b.target(*s.target);
  if (s.version_comparator) b.version_comparator(s.version_comparator);
  if (!s.facts.args.empty()) b.current_exe_args(s.facts.args);
  // Run from an AppImage, an update replaces the AppImage file, not the
  // executable inside its mount.
  if (s.facts.appimage) b.executable_path(*s.facts.appimage);
  if (!config::build::test_program_dir.empty()) {
    // The test directory is placed ahead of the system ones, which stay in the list so that
    // programs it lacks can still be found.
    std::vector<std::string> dirs{std::string(config::build::test_program_dir)};
    const auto& system = updater::process::system_program_dirs();
    dirs.insert(dirs.end(), system.begin(), system.end());
    b.program_dirs(std::move(dirs));
  }
  if (shell) {
    // The page follows the desktop's proxy settings; so do the feed and the
    // download, where neither the settings nor the environment name one.
    b.desktop_proxies(&shell::desktop_proxies);
  }
  return b;
}

shell::Reply UpdaterService::run_check(const shell::Json& args, shell::ResourceTable& resources,
                                       const std::optional<shell::ShellHandle>& shell) const {
  auto decoded = decode_check_args(args);
  if (!decoded) return shell::Reply::failure(std::move(decoded.error()));
  auto b = builder(shell);
  if (!b) return shell::Reply::failure(b.error().to_string());
  if (decoded->headers) {
    // The names and values are moved out of decoded, so its headers must not be read after this
    // loop. The first header the builder rejects ends the check.
    for (auto& [name, value] : *decoded->headers) {
      if (auto ok = b->header(std::move(name), std::move(value)); !ok) {
        return shell::Reply::failure(ok.error().to_string());
      }
    }
  }
  // These come after builder has applied the state, so that a target or comparator given with this
  // call takes the place of the one from registration.
  if (decoded->timeout) b->timeout(*decoded->timeout);
  if (decoded->proxy) b->proxy(std::move(*decoded->proxy));
  if (decoded->target) b->target(std::move(*decoded->target));
  if (decoded->allow_downgrades) {
    b->version_comparator(differs);
    b->allow_downgrades();
  }

  auto built = std::move(*b).build();
  if (!built) return shell::Reply::failure(built.error().to_string());
  auto offered = built->check();
  if (!offered) return shell::Reply::failure(offered.error().to_string());
  // There are three outcomes: an error was handled above, an empty optional means no update and
  // answers null, and a value is an Update to store.
  if (!offered->has_value()) return shell::Reply::success(nullptr);

  auto update = std::make_shared<updater::Update>(std::move(**offered));
  // The metadata must be read before the pointer is moved into the table on the next line. If add
  // returns 7, the page gets the metadata plus "rid": 7 and sends that 7 as updateRid to install.
  shell::Json answer = update->metadata();
  answer["rid"] = resources.add(std::move(update));
  return shell::Reply::success(std::move(answer));
}

std::shared_ptr<shell::Service> make_updater_service() {
  return std::make_shared<UpdaterService>();
}

std::expected<updater::UpdaterBuilder, updater::UpdaterError> updater_builder(
    const shell::ShellHandle& shell) {
  // The cast gives null both when no service has this name and when the one found is of another
  // type, so both end in the error below. A service that is present but not yet configured gets
  // the same text from builder.
  auto service =
      std::dynamic_pointer_cast<UpdaterService>(shell.service(std::string(kUpdaterServiceName)));
  if (!service)
    return std::unexpected(updater::UpdaterError::shell_error(std::string(kNotConfigured)));
  return service->builder(shell);
}

std::expected<updater::Updater, updater::UpdaterError> updater(const shell::ShellHandle& shell) {
  auto b = ORVIA_TRY(updater_builder(shell));
  return std::move(b).build();
}

}  // namespace orvia::services
