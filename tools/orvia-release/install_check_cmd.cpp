// orvia-release install-check: runs the installed app's format checks on a
// release artifact and says how the app would install it, so that a release
// is refused before it is published rather than by every user's copy.
//
//   orvia-release install-check FILE --bundle-type deb|rpm|appimage
//
// Exit status 0 when the app would go on to install it, 1 when it would
// refuse it (with the app's error text), 2 for a wrong command line.
#include <cstdio>
#include <span>
#include <string>

#include "release_tool.hpp"
#include "updater/bundle_type.hpp"
#include "updater/error.hpp"
#include "updater/install.hpp"

namespace orvia::release {

namespace {

constexpr const char* kCommand = "orvia-release install-check";

}  // namespace

int run_install_check(std::span<const std::string> args) {
  auto options = parse_options(args, {"bundle-type"});
  if (!options) {
    std::fprintf(stderr, "%s: %s\n", kCommand, options.error().c_str());
    return kUsage;
  }
  if (options->positional.size() != 1) {
    std::fprintf(stderr, "%s: expected one FILE\n", kCommand);
    return kUsage;
  }
  const auto kind_name = options->get("bundle-type");
  if (!kind_name) {
    std::fprintf(stderr, "%s: --bundle-type deb|rpm|appimage is required\n", kCommand);
    return kUsage;
  }
  std::optional<updater::BundleType> kind = updater::bundle_type_from_name(*kind_name);
  if (!kind && *kind_name != "unknown") {
    std::fprintf(stderr, "%s: unknown bundle type %s (deb, rpm, appimage, msi, nsis or unknown)\n",
                 kCommand, kind_name->c_str());
    return kUsage;
  }

  const std::string& file = options->positional[0];
  const auto data = read_file(file);
  if (!data) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return kFailed;
  }
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());

  auto route = updater::choose_install_route(kind, bytes);
  if (!route) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), route.error().to_string().c_str());
    return kFailed;
  }
  switch (*route) {
    case updater::InstallRoute::Dpkg:
      std::printf("%s: a Debian package; the app installs it with pkexec (or sudo) dpkg -i\n",
                  file.c_str());
      return kOk;
    case updater::InstallRoute::Rpm:
      std::printf("%s: an RPM package; the app installs it with pkexec (or sudo) rpm -U\n",
                  file.c_str());
      return kOk;
    case updater::InstallRoute::AppImage:
      break;
  }
  const std::string not_executable =
      updater::UpdaterError(updater::ErrorKind::UnknownPackageFormat).to_string();
  if (!updater::is_gzip(bytes)) {
    if (!updater::is_elf_executable(bytes)) {
      std::fprintf(
          stderr,
          "%s: %s (not an ELF executable, so the app does not put it in place of the AppImage)\n",
          file.c_str(), not_executable.c_str());
      return kFailed;
    }
    std::printf("%s: the app writes it as it is in place of the AppImage\n", file.c_str());
    return kOk;
  }
  const auto entry = updater::appimage_entry_in_archive(bytes);
  if (!entry) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(),
                 updater::UpdaterError(updater::ErrorKind::ArchiveLacksBinary).to_string().c_str());
    return kFailed;
  }
  if (!updater::archived_appimage_is_executable(bytes)) {
    std::fprintf(stderr, "%s: %s (its entry %s is not an ELF executable)\n", file.c_str(),
                 not_executable.c_str(), entry->c_str());
    return kFailed;
  }
  std::printf("%s: a .tar.gz; the app replaces the AppImage with its entry %s\n", file.c_str(),
              entry->c_str());
  return kOk;
}

}  // namespace orvia::release
