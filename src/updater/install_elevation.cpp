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

// The order is the preference: ask_password moves to kdialog only when zenity gave no password.
// zenity takes the text as a "--text=" option, kdialog as the value after "--password".
std::vector<Prompt> password_prompts() {
  return {
      Prompt{{"zenity", "--password", "--title=Authentication Required",
              fmt::format("--text={}", kPrompt)}},
      Prompt{{"kdialog", "--password", std::string(kPrompt)}},
  };
}

// Runs one prompt; its output, when it ran and exited with status 0.
std::optional<SecretBuffer> ask_with(const Prompt& prompt, ProgramDirs dirs) {
  // Only stdout is piped, so warnings the dialog writes to stderr cannot end up in the password.
  auto child = process::spawn({prompt.argv,
                               process::Stdio::Null,
                               process::Stdio::Pipe,
                               process::Stdio::Null,
                               {dirs.begin(), dirs.end()}});
  // A dialog that cannot be started counts the same as one that was dismissed: no password, and
  // ask_password tries the next.
  if (!child) return std::nullopt;
  SecretBuffer output;
  std::array<char, 512> chunk;
  // The pipe is read to its end before wait(): a child blocked on a full pipe would never exit. A
  // read error also ends the loop, and the exit status then decides.
  for (;;) {
    const ssize_t n = ::read(child->stdout_fd(), chunk.data(), chunk.size());
    // A signal can interrupt the read before any byte arrives; stopping here would cut the
    // password short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(chunk.data(), static_cast<std::size_t>(n));
  }
  // The password passed through this stack buffer. sodium_memzero is used because a compiler may
  // drop a plain memset on memory that is not read again.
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

// Refused is each status other than 0 and kPackageChangedStatus, so it covers a wrong password as
// well as a failed package tool. The caller goes on to plain sudo after Refused but stops after
// Changed.
enum class SudoOutcome { Installed, Refused, Changed };

// `sudo -S`: the password and one line feed on a pipe, nothing else anywhere.
std::expected<SudoOutcome, UpdaterError> sudo_with_password(SecretBuffer password,
                                                            const std::vector<std::string>& command,
                                                            ProgramDirs dirs) {
  // -S makes sudo read the password from stdin instead of a terminal. A command {"/bin/sh", "-c",
  // ...} becomes {"sudo", "-S", "/bin/sh", "-c", ...}.
  std::vector<std::string> argv{"sudo", "-S"};
  argv.insert(argv.end(), command.begin(), command.end());
  auto child = process::spawn({argv,
                               process::Stdio::Pipe,
                               process::Stdio::Null,
                               process::Stdio::Null,
                               {dirs.begin(), dirs.end()}});
  // Failing to start, write to or wait for sudo is an error, not Refused.
  if (!child) return std::unexpected(UpdaterError::io(std::move(child.error())));
  // sudo reads the password as one line, which this ends.
  password.push_back('\n');
  auto wrote = base::write_all(
      child->stdin_fd(),
      std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  // Cleared before the wait, so the password is not held for as long as the installation takes.
  password.clear();
  // sudo asks again after a wrong password and would wait on this pipe; end of file makes it give
  // up.
  child->close_stdin();
  // Looked at only now, so that the password is cleared and the pipe closed after a failed write
  // too.
  if (!wrote) return std::unexpected(UpdaterError::io(process::os_error_text(wrote.error())));
  auto status = child->wait();
  if (!status) return std::unexpected(UpdaterError::io(std::move(status.error())));
  // sudo passes on the exit status of the command it ran, so the script's 86 arrives here
  // unchanged.
  if (*status == kPackageChangedStatus) return SudoOutcome::Changed;
  return *status == 0 ? SudoOutcome::Installed : SudoOutcome::Refused;
}

// `prefix` followed by `command`.
std::vector<std::string> prefixed(std::vector<std::string> prefix,
                                  const std::vector<std::string>& command) {
  prefix.insert(prefix.end(), command.begin(), command.end());
  return prefix;
}

}  // namespace

// After the script text, sh takes the next argument as $0 and the rest as $1 to $4: digest, tool,
// option, package. The script reads them by position, so this order must match it. As arguments, a
// path with spaces or quotes is not parsed as shell text.
std::vector<std::string> verified_install_command(std::string_view sha256_hex, std::string tool,
                                                  std::string option, std::string package) {
  return {"/bin/sh",
          "-c",
          std::string(kVerifiedInstallScript),
          std::string(kVerifiedInstallName),
          std::string(sha256_hex),
          std::move(tool),
          std::move(option),
          std::move(package)};
}

std::string sha256_hex(Bytes bytes) {
  // A function-local static runs the initialisation once, on the first call, even with several
  // threads.
  [[maybe_unused]] static const bool ready = sodium_init() >= 0;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  // sodium_bin2hex also writes a terminating NUL: 32 digest bytes need 64 digits and 1 more, 65 in
  // all. pop_back then leaves the 64 digits that the script compares with the output of sha256sum.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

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
                                  process::Stdio::Inherit, process::Stdio::Inherit, search})) {
    // Other statuses fall through to the next way: pkexec ends with 126 when the dialog is
    // dismissed and 127 when authorisation is not obtained, and a failing package tool lands here
    // too.
    if (*status == 0) return Elevation::Pkexec;
    // Someone replaced the package while the dialog was open: asking
    // again would only install the same replacement.
    if (*status == kPackageChangedStatus) return std::unexpected(UpdaterError::package_changed());
  }

  // A graphical password prompt feeding sudo.
  if (auto password = ask_password(dirs)) {
    // The password is moved in and used for one attempt. An error from sudo_with_password is
    // returned at once; only Refused goes on to plain sudo.
    switch (ORVIA_TRY(sudo_with_password(std::move(*password), command, dirs))) {
      case SudoOutcome::Installed:
        return Elevation::GuiSudo;
      case SudoOutcome::Changed:
        return std::unexpected(UpdaterError::package_changed());
      case SudoOutcome::Refused:
        break;
    }
  }

  // Plain sudo: a terminal the application was started from, or remembered
  // credentials.
  auto status = process::run({prefixed({"sudo"}, command), process::Stdio::Inherit,
                              process::Stdio::Inherit, process::Stdio::Inherit, search});
  if (!status) return std::unexpected(UpdaterError::io(std::move(status.error())));
  // Tested before the general check below, which would report a replaced package as
  // InstallCommandFailed.
  if (*status == kPackageChangedStatus) return std::unexpected(UpdaterError::package_changed());
  if (*status != 0) return std::unexpected(UpdaterError(ErrorKind::InstallCommandFailed));
  return Elevation::Sudo;
}

}  // namespace orvia::updater::install_detail
