// Installing a Debian or RPM package: its own version checked, written to a
// private temporary directory, copied and checked by the administrator's step
// and handed from there to the package tool.
#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "updater/install.hpp"
#include "updater/install_internal.hpp"
#include "updater/package_version.hpp"

namespace orvia::updater {

namespace fs = std::filesystem;
using namespace install_detail;

namespace {

// A path as the records show it: quoted, with quotes and backslashes escaped.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (const char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::expected<void, UpdaterError> refuse_unless_newer(const Update& update, PackageKind kind,
                                                      Bytes bytes) {
  if (update.context.allow_downgrades) return {};
  auto version = kind == PackageKind::Deb ? deb_package_version(bytes) : rpm_package_version(bytes);
  if (!version) {
    logger()->warn("{}: {}", kPackageVersionUnreadable, version.error());
    return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
  }
  auto running = base::SemVer::parse(update.current_version);
  if (!running) return std::unexpected(UpdaterError::version_syntax(running.error()));
  if (!package_is_newer(kind, *version, *running)) {
    return std::unexpected(
        UpdaterError::package_not_newer(version->to_string(), update.current_version));
  }
  return {};
}

std::expected<void, UpdaterError> try_tmp_locations(const fs::path& executable_path, Bytes bytes,
                                                    std::string_view program,
                                                    std::string_view argument,
                                                    std::string_view extension, ProgramDirs dirs) {
  // pkexec and sudo are handed the tool's absolute path: given a bare name,
  // pkexec would look it up through our PATH before running it as root.
  const auto tool = process::find_program(program, dirs);
  if (!tool) return std::unexpected(io_error(ENOENT));

  const std::string prefix = fmt::format("{}{}{}", kPackageDirPrefix, extension, kPackageDirSuffix);
  const std::string file_name = fmt::format("package.{}", extension);
  std::optional<TempDir> dir;
  for (const fs::path& location : temp_locations(executable_path)) {
    auto made = TempDir::create(location, prefix);
    if (!made) continue;
    if (write_new_file(made->path() / file_name, bytes, 0600)) {
      dir.emplace(std::move(*made));
      break;
    }
  }  // a location that did not take the package is removed on the way
  if (!dir) return std::unexpected(UpdaterError(ErrorKind::TempDirCreateFailed));

  // The file is ours, so anyone running as us may replace it while the
  // rights prompt waits for the password: root installs only a copy of its
  // own that matches the digest of the bytes that were verified.
  const fs::path package = dir->path() / file_name;
  const Elevation how = ORVIA_TRY(run_as_administrator(
      verified_install_command(sha256_hex(bytes), *tool, std::string(argument), package.string()),
      dirs));
  logger()->debug("installed {} with {}", quoted(package), elevation_name(how));
  return {};
}

}  // namespace orvia::updater
