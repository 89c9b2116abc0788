#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "updater/download.hpp"
#include "updater/package_version.hpp"
#include "updater/process.hpp"
#include "updater/secret.hpp"
#include "updater/updater.hpp"

namespace orvia::updater {

namespace fs = std::filesystem;
using process::os_error_text;

namespace {

constexpr std::string_view kDebMagic = "!<arch>\ndebian-binary";
constexpr std::size_t kRpmMinimum = 97;
constexpr std::array<std::uint8_t, 4> kRpmMagic{0xED, 0xAB, 0xEE, 0xDB};
constexpr std::array<std::uint8_t, 3> kGzipMagic{0x1F, 0x8B, 0x08};
constexpr std::string_view kRandomSuffix = "XXXXXX";
constexpr std::string_view kStagedName = "new_app.AppImage";
constexpr std::string_view kPrompt = "Enter your password to install the update:";
// ELF identification and e_type: what the format check reads.
constexpr std::size_t kElfHeadSize = 18;

auto logger() { return log::target(kLogTarget); }

UpdaterError io_error(int error) { return UpdaterError::io(os_error_text(error)); }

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

using base::UniqueFd;

// A fresh temporary directory, removed with everything in it when dropped.
class TempDir {
 public:
  // mkdtemp: a name that did not exist, drawn again while taken, made with
  // mode 0700 by mkdir, which never follows a planted symbolic link.
  static std::expected<TempDir, int> create(const fs::path& location, std::string_view prefix) {
    std::string pattern = (location / fmt::format("{}{}", prefix, kRandomSuffix)).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
    return TempDir(fs::path(pattern));
  }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  const fs::path& path() const { return path_; }
  // Leaves the directory and its contents in place when dropped.
  void keep() { path_.clear(); }

 private:
  explicit TempDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// A new file (never an existing one, never through a link), private until
// its mode is set.
std::expected<UniqueFd, int> create_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// Sets the mode, flushes to disk and closes: the file is complete or an error.
std::expected<void, int> finish_file(UniqueFd& file, mode_t mode) {
  if (::fchmod(file.get(), mode) != 0) return std::unexpected(errno);
  if (::fsync(file.get()) != 0) return std::unexpected(errno);
  return file.close();
}

std::expected<void, int> write_new_file(const fs::path& path, Bytes bytes, mode_t mode) {
  auto file = create_file(path);
  if (!file) return std::unexpected(file.error());
  if (auto ok = base::write_all(file->get(), bytes); !ok) return ok;
  return finish_file(*file, mode);
}

void sync_directory(const fs::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// ------------------------------------------------------------------ swap --

struct SwapFailure {
  UpdaterError error;
  bool backup_kept = false;  // the old file is only at the backup path now
};

// Puts `staged` at `target` so that a complete file stands there at every
// moment: an atomic exchange (the old file lands at `staged`), else a second
// link to the old file and one replacing rename. Only where neither works
// does the old file leave its path for the backup and, if the new one cannot
// take its place, come back; if even that fails, the backup stays and the
// error names it.
std::expected<void, SwapFailure> swap_into_place(const fs::path& staged, const fs::path& target,
                                                 const fs::path& backup) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
    return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) {
    return std::unexpected(SwapFailure{io_error(errno)});
  }
  if (::link(target.c_str(), backup.c_str()) == 0) {
    if (::rename(staged.c_str(), target.c_str()) == 0) return {};
    return std::unexpected(SwapFailure{io_error(errno)});
  }
  if (::rename(target.c_str(), backup.c_str()) != 0)
    return std::unexpected(SwapFailure{io_error(errno)});
  if (::rename(staged.c_str(), target.c_str()) == 0) return {};
  const int failure = errno;
  if (::rename(backup.c_str(), target.c_str()) == 0)
    return std::unexpected(SwapFailure{io_error(failure)});
  const int restore = errno;
  return std::unexpected(
      SwapFailure{UpdaterError::io(fmt::format(
                      "{}; putting the previous AppImage back failed too ({}); it is kept at {}",
                      os_error_text(failure), os_error_text(restore), backup.string())),
                  true});
}

// ---------------------------------------------------------------- archive --

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// True when the last component's extension (after its last dot, a leading
// dot not counting) is exactly "AppImage".
bool has_appimage_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "AppImage";
}

enum class Extracted { Written, NoEntry, NotExecutable };

ArchivePtr open_tar_gz(Bytes bytes) {
  ArchivePtr reader(archive_read_new());
  if (!reader) return reader;
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    reader.reset();
  return reader;
}

// Walks on to the first regular file named *.AppImage. Entries that cannot
// be read are passed over; links, devices and directories with such a name
// are skipped, never followed. Null at the end of what can be read.
archive_entry* next_appimage_entry(archive* reader) {
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) return nullptr;
    if (r == ARCHIVE_RETRY || entry == nullptr) continue;  // this entry cannot be read
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || !has_appimage_extension(name)) continue;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
      continue;
    return entry;
  }
}

// Unpacks the first AppImage entry to `target` with `mode`. Its recorded
// permission bits are not used: the file takes the place of ours.
std::expected<Extracted, UpdaterError> extract_appimage(Bytes bytes, const fs::path& target,
                                                        mode_t mode) {
  ArchivePtr reader = open_tar_gz(bytes);
  if (!reader) return Extracted::NoEntry;
  archive_entry* entry = next_appimage_entry(reader.get());
  if (entry == nullptr) return Extracted::NoEntry;

  auto file = create_file(target);
  if (!file) return std::unexpected(io_error(file.error()));
  std::array<std::uint8_t, 64 * 1024> block;
  std::vector<std::uint8_t> head;  // the first bytes, for the format check
  for (;;) {
    const la_ssize_t n = archive_read_data(reader.get(), block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      const char* text = archive_error_string(reader.get());
      return std::unexpected(
          UpdaterError::io(text != nullptr ? text : "the archive entry cannot be read"));
    }
    if (head.size() < kElfHeadSize) {
      head.insert(head.end(), block.begin(),
                  block.begin() + static_cast<std::ptrdiff_t>(std::min(
                                      kElfHeadSize - head.size(), static_cast<std::size_t>(n))));
    }
    if (auto ok = base::write_all(
            file->get(), std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
        !ok) {
      return std::unexpected(io_error(ok.error()));
    }
  }
  if (!is_elf_executable(head)) return Extracted::NotExecutable;
  if (auto ok = finish_file(*file, mode); !ok) return std::unexpected(io_error(ok.error()));
  return Extracted::Written;
}

// ------------------------------------------------------------- elevation --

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

std::optional<fs::path> cache_directory() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home) / ".cache";
  }
  // No HOME: the password database knows the home directory.
  std::array<char, 4096> buffer;
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir) / ".cache";
  }
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------ public API --

bool is_deb_package(Bytes bytes) {
  return bytes.size() >= kDebMagic.size() &&
         std::equal(kDebMagic.begin(), kDebMagic.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool is_rpm_package(Bytes bytes) {
  return bytes.size() >= kRpmMinimum &&
         std::equal(kRpmMagic.begin(), kRpmMagic.end(), bytes.begin());
}

bool is_elf_executable(Bytes bytes) {
  if (bytes.size() < kElfHeadSize) return false;
  if (bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') return false;
  const unsigned elf_class = bytes[4];
  const unsigned encoding = bytes[5];
  if ((elf_class != 1 && elf_class != 2) || (encoding != 1 && encoding != 2)) return false;
  const unsigned type =
      encoding == 1 ? (bytes[16] | (bytes[17] << 8)) : ((bytes[16] << 8) | bytes[17]);
  constexpr unsigned kExecutable = 2;
  constexpr unsigned kSharedObject = 3;  // position-independent executables
  return type == kExecutable || type == kSharedObject;
}

unsigned appimage_mode(unsigned old_mode) { return (old_mode & 0755) | 0100; }

bool is_gzip(Bytes bytes) {
  return bytes.size() >= kGzipMagic.size() &&
         std::equal(kGzipMagic.begin(), kGzipMagic.end(), bytes.begin());
}

std::expected<InstallRoute, UpdaterError> choose_install_route(std::optional<BundleType> bundle,
                                                               Bytes bytes) {
  if (bundle == BundleType::Deb) {
    if (!is_deb_package(bytes))
      return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
    return InstallRoute::Dpkg;
  }
  if (bundle == BundleType::Rpm) {
    if (!is_rpm_package(bytes))
      return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
    return InstallRoute::Rpm;
  }
  return InstallRoute::AppImage;
}

std::optional<std::string> appimage_entry_in_archive(Bytes bytes) {
  ArchivePtr reader = open_tar_gz(bytes);
  if (!reader) return std::nullopt;
  archive_entry* entry = next_appimage_entry(reader.get());
  if (entry == nullptr) return std::nullopt;
  return std::string(archive_entry_pathname(entry));
}

bool archived_appimage_is_executable(Bytes bytes) {
  ArchivePtr reader = open_tar_gz(bytes);
  if (!reader) return false;
  if (next_appimage_entry(reader.get()) == nullptr) return false;
  std::array<std::uint8_t, kElfHeadSize> head{};
  std::size_t have = 0;
  while (have < head.size()) {
    const la_ssize_t n = archive_read_data(reader.get(), head.data() + have, head.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  return is_elf_executable(Bytes(head.data(), have));
}

std::vector<fs::path> temp_locations(const fs::path& executable_path) {
  std::vector<fs::path> locations;
  const char* tmpdir = std::getenv("TMPDIR");
  locations.emplace_back(tmpdir != nullptr && tmpdir[0] != '\0' ? fs::path(tmpdir)
                                                                : fs::path("/tmp"));
  if (auto cache = cache_directory()) locations.push_back(std::move(*cache));
  if (executable_path.has_parent_path()) locations.push_back(executable_path.parent_path());
  return locations;
}

std::expected<void, UpdaterError> refuse_unless_newer(const Update& update, PackageKind kind,
                                                      Bytes bytes) {
  if (update.allow_downgrades) return {};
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

std::expected<void, UpdaterError> install_inner(const Update& update, Bytes bytes) {
  auto route = choose_install_route(update.bundle_type, bytes);
  if (!route) {
    if (update.bundle_type == BundleType::Deb) logger()->warn("{}", kNotADebPackage);
    return std::unexpected(route.error());
  }
  // Before any file is written or any right asked for: the signature says
  // who made the package, only its own version says whether it moves forward.
  if (*route != InstallRoute::AppImage) {
    const PackageKind kind = *route == InstallRoute::Dpkg ? PackageKind::Deb : PackageKind::Rpm;
    if (auto newer = refuse_unless_newer(update, kind, bytes); !newer) return newer;
  }
  switch (*route) {
    case InstallRoute::Dpkg:
      return try_tmp_locations(update.executable_path, bytes, kDpkg.program, kDpkg.argument,
                               kDpkg.extension, update.program_dirs);
    case InstallRoute::Rpm:
      return try_tmp_locations(update.executable_path, bytes, kRpm.program, kRpm.argument,
                               kRpm.extension, update.program_dirs);
    case InstallRoute::AppImage:
      return install_appimage(update.executable_path, bytes);
  }
  return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
}

std::expected<void, UpdaterError> try_tmp_locations(const fs::path& executable_path, Bytes bytes,
                                                    std::string_view program,
                                                    std::string_view argument,
                                                    std::string_view extension, ProgramDirs dirs) {
  // pkexec and sudo are handed the tool's absolute path: given a bare name,
  // pkexec would look it up through our PATH before running it as root.
  const auto tool = process::find_program(program, dirs);
  if (!tool) return std::unexpected(io_error(ENOENT));

  const std::string prefix = fmt::format("{}{}_update", kPackageDirPrefix, extension);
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

  const fs::path package = dir->path() / file_name;
  const std::vector<std::string> command{*tool, std::string(argument), package.string()};
  const std::vector<std::string> search(dirs.begin(), dirs.end());

  // Polkit first: the desktop's own authentication dialog.
  std::vector<std::string> pkexec{"pkexec"};
  pkexec.insert(pkexec.end(), command.begin(), command.end());
  if (auto status = process::run({pkexec, process::Stdio::Inherit, process::Stdio::Inherit,
                                  process::Stdio::Inherit, search});
      status && *status == 0) {
    logger()->debug("installed {} with pkexec", quoted(package));
    return {};
  }

  // A graphical password prompt feeding sudo.
  if (auto password = ask_password(dirs)) {
    auto outcome = sudo_with_password(std::move(*password), command, dirs);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == SudoOutcome::Installed) {
      logger()->debug("installed {} with GUI sudo", quoted(package));
      return {};
    }
  }

  // Plain sudo: a terminal the application was started from, or remembered
  // credentials.
  std::vector<std::string> sudo{"sudo"};
  sudo.insert(sudo.end(), command.begin(), command.end());
  auto status = process::run(
      {sudo, process::Stdio::Inherit, process::Stdio::Inherit, process::Stdio::Inherit, search});
  if (!status) return std::unexpected(UpdaterError::io(std::move(status.error())));
  if (*status != 0) return std::unexpected(UpdaterError(ErrorKind::InstallCommandFailed));
  logger()->debug("installed {} with sudo", quoted(package));
  return {};
}

std::expected<void, UpdaterError> install_appimage(const fs::path& executable_path, Bytes bytes) {
  // Anything but an executable in place of the AppImage breaks the program
  // at its next start: refused before anything is touched.
  if (!is_gzip(bytes) && !is_elf_executable(bytes))
    return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));

  struct stat current {};
  if (::stat(executable_path.c_str(), &current) != 0) return std::unexpected(io_error(errno));

  // Renames only work within one file system: the first location on the
  // AppImage's is used. A location where no directory can be made ends it.
  std::optional<TempDir> dir;
  for (const fs::path& location : temp_locations(executable_path)) {
    auto made = TempDir::create(location, kAppImageDirPrefix);
    if (!made) return std::unexpected(io_error(made.error()));
    struct stat where {};
    if (::stat(made->path().c_str(), &where) != 0) return std::unexpected(io_error(errno));
    if (where.st_dev == current.st_dev) {
      dir.emplace(std::move(*made));
      break;
    }
  }
  if (!dir) return std::unexpected(UpdaterError(ErrorKind::TempDirOnOtherMount));
  if (::chmod(dir->path().c_str(), 0700) != 0) return std::unexpected(io_error(errno));

  struct stat again {};
  if (::stat(executable_path.c_str(), &again) != 0) return std::unexpected(io_error(errno));
  const mode_t mode = appimage_mode(again.st_mode);

  // The new file is written in full and flushed beside the backup before it
  // takes the path, so a crash, a kill or a full disk never leaves a partial
  // AppImage there.
  const fs::path staged = dir->path() / kStagedName;
  if (is_gzip(bytes)) {
    logger()->debug("extracting AppImage");
    auto extracted = extract_appimage(bytes, staged, mode);
    if (!extracted) return std::unexpected(extracted.error());
    if (*extracted == Extracted::NoEntry)
      return std::unexpected(UpdaterError(ErrorKind::ArchiveLacksBinary));
    if (*extracted == Extracted::NotExecutable)
      return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
  } else {
    logger()->debug("rewriting AppImage");
    if (auto ok = write_new_file(staged, bytes, mode); !ok)
      return std::unexpected(io_error(ok.error()));
  }

  auto swapped = swap_into_place(staged, executable_path, dir->path() / kAppImageBackupName);
  if (!swapped) {
    // The old AppImage is neither at its path nor anywhere else but in the
    // backup: that must outlive this call.
    if (swapped.error().backup_kept) dir->keep();
    return std::unexpected(std::move(swapped.error().error));
  }
  if (executable_path.has_parent_path()) sync_directory(executable_path.parent_path());
  return {};  // dropping the directory deletes the old AppImage
}

// ------------------------------------------------------------ on Update --

std::expected<void, UpdaterError> Update::install(std::span<const std::uint8_t> bytes) const {
  return install_inner(*this, bytes);
}

std::expected<void, UpdaterError> Update::download_and_install(
    const ChunkCallback& on_chunk, const DownloadFinishedCallback& on_download_finish) const {
  auto bytes = download(*this, on_chunk, on_download_finish);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return install(*bytes);
}

}  // namespace orvia::updater
