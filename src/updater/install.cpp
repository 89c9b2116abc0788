#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "shell/log.hpp"
#include "updater/download.hpp"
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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now; close errors matter for a file just written.
  std::expected<void, int> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
    return {};
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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

 private:
  explicit TempDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::expected<void, int> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A new file (never an existing one, never through a link), private until
// its mode is set.
std::expected<Fd, int> create_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// Sets the mode, flushes to disk and closes: the file is complete or an error.
std::expected<void, int> finish_file(Fd& file, mode_t mode) {
  if (::fchmod(file.get(), mode) != 0) return std::unexpected(errno);
  if (::fsync(file.get()) != 0) return std::unexpected(errno);
  return file.close();
}

std::expected<void, int> write_new_file(const fs::path& path, Bytes bytes, mode_t mode) {
  auto file = create_file(path);
  if (!file) return std::unexpected(file.error());
  if (auto ok = write_all(file->get(), bytes.data(), bytes.size()); !ok) return ok;
  return finish_file(*file, mode);
}

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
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

enum class Extracted { Written, NoEntry };

ArchivePtr open_tar_gz(Bytes bytes) {
  ArchivePtr reader(archive_read_new());
  if (!reader) return reader;
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) reader.reset();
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
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    return entry;
  }
}

// Unpacks the first AppImage entry to `target`, with its recorded permission
// bits less setuid, setgid and sticky.
std::expected<Extracted, UpdaterError> extract_appimage(Bytes bytes, const fs::path& target) {
  ArchivePtr reader = open_tar_gz(bytes);
  if (!reader) return Extracted::NoEntry;
  archive_entry* entry = next_appimage_entry(reader.get());
  if (entry == nullptr) return Extracted::NoEntry;

  const mode_t mode = archive_entry_perm(entry) & 0777;
  auto file = create_file(target);
  if (!file) return std::unexpected(io_error(file.error()));
  std::array<std::uint8_t, 64 * 1024> block;
  for (;;) {
    const la_ssize_t n = archive_read_data(reader.get(), block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      const char* text = archive_error_string(reader.get());
      return std::unexpected(UpdaterError::io(text != nullptr ? text : "the archive entry cannot be read"));
    }
    if (auto ok = write_all(file->get(), block.data(), static_cast<std::size_t>(n)); !ok) {
      return std::unexpected(io_error(ok.error()));
    }
  }
  if (auto ok = finish_file(*file, mode); !ok) return std::unexpected(io_error(ok.error()));
  return Extracted::Written;
}

// ------------------------------------------------------------- elevation --

struct Prompt {
  std::vector<std::string> argv;
};

std::vector<Prompt> password_prompts() {
  return {
      Prompt{{"zenity", "--password", "--title=Authentication Required", fmt::format("--text={}", kPrompt)}},
      Prompt{{"kdialog", "--password", std::string(kPrompt)}},
  };
}

// Runs one prompt; its output, when it ran and exited with status 0.
std::optional<SecretBuffer> ask_with(const Prompt& prompt) {
  auto child = process::spawn({prompt.argv, process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null});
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

std::optional<SecretBuffer> ask_password() {
  for (const Prompt& prompt : password_prompts()) {
    if (auto password = ask_with(prompt)) return password;
  }
  return std::nullopt;
}

enum class SudoOutcome { Installed, Refused };

// `sudo -S`: the password and one line feed on a pipe, nothing else anywhere.
std::expected<SudoOutcome, UpdaterError> sudo_with_password(SecretBuffer password,
                                                            const std::vector<std::string>& command) {
  std::vector<std::string> argv{"sudo", "-S"};
  argv.insert(argv.end(), command.begin(), command.end());
  auto child = process::spawn({argv, process::Stdio::Pipe, process::Stdio::Null, process::Stdio::Null});
  if (!child) return std::unexpected(UpdaterError::io(std::move(child.error())));
  password.push_back('\n');
  auto wrote = process::write_all(child->stdin_fd(), password.data(), password.size());
  password.clear();
  child->close_stdin();
  if (!wrote) return std::unexpected(UpdaterError::io(std::move(wrote.error())));
  auto status = child->wait();
  if (!status) return std::unexpected(UpdaterError::io(std::move(status.error())));
  return *status == 0 ? SudoOutcome::Installed : SudoOutcome::Refused;
}

std::optional<fs::path> cache_directory() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home) / ".cache";
  }
  // No HOME: the password database knows the home directory.
  std::array<char, 4096> buffer;
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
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
  return bytes.size() >= kRpmMinimum && std::equal(kRpmMagic.begin(), kRpmMagic.end(), bytes.begin());
}

bool is_gzip(Bytes bytes) {
  return bytes.size() >= kGzipMagic.size() && std::equal(kGzipMagic.begin(), kGzipMagic.end(), bytes.begin());
}

std::expected<InstallRoute, UpdaterError> choose_install_route(std::optional<BundleType> bundle, Bytes bytes) {
  if (bundle == BundleType::Deb) {
    if (!is_deb_package(bytes)) return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
    return InstallRoute::Dpkg;
  }
  if (bundle == BundleType::Rpm) {
    if (!is_rpm_package(bytes)) return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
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

std::vector<fs::path> temp_locations(const fs::path& executable_path) {
  std::vector<fs::path> locations;
  const char* tmpdir = std::getenv("TMPDIR");
  locations.emplace_back(tmpdir != nullptr && tmpdir[0] != '\0' ? fs::path(tmpdir) : fs::path("/tmp"));
  if (auto cache = cache_directory()) locations.push_back(std::move(*cache));
  if (executable_path.has_parent_path()) locations.push_back(executable_path.parent_path());
  return locations;
}

std::expected<void, UpdaterError> install_inner(const Update& update, Bytes bytes) {
  auto route = choose_install_route(update.bundle_type, bytes);
  if (!route) {
    if (update.bundle_type == BundleType::Deb) logger()->warn("{}", kNotADebPackage);
    return std::unexpected(route.error());
  }
  switch (*route) {
    case InstallRoute::Dpkg:
      return try_tmp_locations(update.executable_path, bytes, kDpkg.program, kDpkg.argument, kDpkg.extension);
    case InstallRoute::Rpm:
      return try_tmp_locations(update.executable_path, bytes, kRpm.program, kRpm.argument, kRpm.extension);
    case InstallRoute::AppImage:
      return install_appimage(update.executable_path, bytes);
  }
  return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
}

std::expected<void, UpdaterError> try_tmp_locations(const fs::path& executable_path, Bytes bytes,
                                                    std::string_view program, std::string_view argument,
                                                    std::string_view extension) {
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
  const std::vector<std::string> command{std::string(program), std::string(argument), package.string()};

  // Polkit first: the desktop's own authentication dialog.
  std::vector<std::string> pkexec{"pkexec"};
  pkexec.insert(pkexec.end(), command.begin(), command.end());
  if (auto status = process::run({pkexec}); status && *status == 0) {
    logger()->debug("installed {} with pkexec", quoted(package));
    return {};
  }

  // A graphical password prompt feeding sudo.
  if (auto password = ask_password()) {
    auto outcome = sudo_with_password(std::move(*password), command);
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
  auto status = process::run({sudo});
  if (!status) return std::unexpected(UpdaterError::io(std::move(status.error())));
  if (*status != 0) return std::unexpected(UpdaterError(ErrorKind::InstallCommandFailed));
  logger()->debug("installed {} with sudo", quoted(package));
  return {};
}

std::expected<void, UpdaterError> install_appimage(const fs::path& executable_path, Bytes bytes) {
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
  const mode_t old_mode = again.st_mode & 07777;

  // The new file is written in full and flushed beside the backup before it
  // takes the path, so a crash, a kill or a full disk never leaves a partial
  // AppImage there.
  const fs::path staged = dir->path() / kStagedName;
  if (is_gzip(bytes)) {
    logger()->debug("extracting AppImage");
    auto extracted = extract_appimage(bytes, staged);
    if (!extracted) return std::unexpected(extracted.error());
    if (*extracted == Extracted::NoEntry) return std::unexpected(UpdaterError(ErrorKind::ArchiveLacksBinary));
  } else {
    logger()->debug("rewriting AppImage");
    if (auto ok = write_new_file(staged, bytes, old_mode); !ok) return std::unexpected(io_error(ok.error()));
  }

  const fs::path backup = dir->path() / kAppImageBackupName;
  if (::rename(executable_path.c_str(), backup.c_str()) != 0) return std::unexpected(io_error(errno));
  if (::rename(staged.c_str(), executable_path.c_str()) != 0) {
    const int failure = errno;
    if (::rename(backup.c_str(), executable_path.c_str()) != 0) return std::unexpected(io_error(errno));
    return std::unexpected(io_error(failure));
  }
  if (executable_path.has_parent_path()) sync_directory(executable_path.parent_path());
  return {};  // dropping the directory deletes the backup
}

// ------------------------------------------------------------ on Update --

std::expected<void, UpdaterError> Update::install(std::span<const std::uint8_t> bytes) const {
  return install_inner(*this, bytes);
}

std::expected<void, UpdaterError> Update::download_and_install(const ChunkCallback& on_chunk,
                                                               const DownloadFinishedCallback& on_download_finish) const {
  auto bytes = download(*this, on_chunk, on_download_finish);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return install(*bytes);
}

}  // namespace orvia::updater
