// Administrator rights for the package tool: the desktop's own dialog
// (pkexec), else a graphical password prompt feeding sudo, else plain sudo.
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "updater/install_internal.hpp"
#include "updater/process.hpp"
#include "updater/secret.hpp"

namespace orvia::updater::install_detail {

namespace {

constexpr std::string_view kPrompt = "Enter your password to install the update:";

struct Prompt {
  std::vector<std::string> argv;
};

std::vector<Prompt> password_prompts() {
  return {
      Prompt{{"zenity", "--password", "--title=Authentication Required",
              fmt::format("--text={}", kPrompt)}},
      Prompt{{"kdialog", "--password", std::string(kPrompt)}},
  };
}

// Runs one prompt; its output, when it ran and exited with status 0.
std::optional<SecretBuffer> ask_with(const Prompt& prompt, ProgramDirs dirs) {
  auto child = process::spawn({prompt.argv,
                               process::Stdio::Null,
                               process::Stdio::Pipe,
                               process::Stdio::Null,
                               {dirs.begin(), dirs.end()}});
  if (!child) return std::nullopt;
  SecretBuffer output;
  std::array<char, 512> chunk;
  for (;;) {
    const ssize_t n = ::read(child->stdout_fd(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(chunk.data(), static_cast<std::size_t>(n));
  }
  sodium_memzero(chunk.data(), chunk.size());
  auto status = child->wait();
  if (!status || *status != 0) return std::nullopt;
  return password_from_prompt_output(output.view());
}

std::optional<SecretBuffer> ask_password(ProgramDirs dirs) {
  for (const Prompt& prompt : password_prompts()) {
    if (auto password = ask_with(prompt, dirs)) return password;
  }
  return std::nullopt;
}

enum class SudoOutcome { Installed, Refused };

// `sudo -S`: the password and one line feed on a pipe, nothing else anywhere.
std::expected<SudoOutcome, UpdaterError> sudo_with_password(SecretBuffer password,
                                                            const std::vector<std::string>& command,
                                                            ProgramDirs dirs) {
  std::vector<std::string> argv{"sudo", "-S"};
  argv.insert(argv.end(), command.begin(), command.end());
  auto child = process::spawn({argv,
                               process::Stdio::Pipe,
                               process::Stdio::Null,
                               process::Stdio::Null,
                               {dirs.begin(), dirs.end()}});
  if (!child) return std::unexpected(UpdaterError::io(std::move(child.error())));
  password.push_back('\n');
  auto wrote = base::write_all(
      child->stdin_fd(),
      std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  password.clear();
  child->close_stdin();
  if (!wrote) return std::unexpected(UpdaterError::io(process::os_error_text(wrote.error())));
  auto status = child->wait();
  if (!status) return std::unexpected(UpdaterError::io(std::move(status.error())));
  return *status == 0 ? SudoOutcome::Installed : SudoOutcome::Refused;
}

// `prefix` followed by `command`.
std::vector<std::string> prefixed(std::vector<std::string> prefix,
                                  const std::vector<std::string>& command) {
  prefix.insert(prefix.end(), command.begin(), command.end());
  return prefix;
}

}  // namespace

std::string_view elevation_name(Elevation how) {
  switch (how) {
    case Elevation::Pkexec:
      return "pkexec";
    case Elevation::GuiSudo:
      return "GUI sudo";
    case Elevation::Sudo:
      break;
  }
  return "sudo";
}

std::expected<Elevation, UpdaterError> run_as_administrator(const std::vector<std::string>& command,
                                                            ProgramDirs dirs) {
  const std::vector<std::string> search(dirs.begin(), dirs.end());

  // Polkit first: the desktop's own authentication dialog.
  if (auto status = process::run({prefixed({"pkexec"}, command), process::Stdio::Inherit,
                                  process::Stdio::Inherit, process::Stdio::Inherit, search});
      status && *status == 0) {
    return Elevation::Pkexec;
  }

  // A graphical password prompt feeding sudo.
  if (auto password = ask_password(dirs)) {
    if (ORVIA_TRY(sudo_with_password(std::move(*password), command, dirs)) ==
        SudoOutcome::Installed)
      return Elevation::GuiSudo;
  }

  // Plain sudo: a terminal the application was started from, or remembered
  // credentials.
  auto status = process::run({prefixed({"sudo"}, command), process::Stdio::Inherit,
                              process::Stdio::Inherit, process::Stdio::Inherit, search});
  if (!status) return std::unexpected(UpdaterError::io(std::move(status.error())));
  if (*status != 0) return std::unexpected(UpdaterError(ErrorKind::InstallCommandFailed));
  return Elevation::Sudo;
}

}  // namespace orvia::updater::install_detail
