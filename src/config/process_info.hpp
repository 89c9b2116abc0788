#pragma once
// Facts about the running process, read from /proc.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::config {

// The running executable's path; empty when it cannot be read. After an
// in-place upgrade the kernel appends " (deleted)"; the path then names the
// new file, so the suffix is dropped.
std::string executable_path();

// The command line the process received, program name first.
std::vector<std::string> command_line();

// The system's temporary directory as the AppImage runtime uses it: TMPDIR
// when set and not empty, else /tmp.
std::string temp_directory();

// The AppImage runtime mounts an image at "<temp dir>/.mount_<name>": that
// mount directory when `exe` lies inside one, else nothing.
std::optional<std::string> appimage_mount_of(std::string_view exe, std::string_view temp_dir);

// The APPIMAGE value, when it is set, not empty, and the running executable
// `exe` lies inside an AppImage mount. A value inherited from a shell that an
// AppImage started names another program: it is not ours to update or start.
std::optional<std::string> trusted_appimage(const char* appimage, std::string_view exe,
                                            std::string_view temp_dir);

// The environment for a new copy of the program: `env` ("NAME=value" texts)
// without the variables an AppImage runtime sets for its image (APPDIR,
// APPIMAGE, ARGV0, OWD) and without any entry of any variable, read as a
// colon-separated list, that lies inside one of `old_mounts` (a variable
// left with none is dropped); the new copy's own runtime, if any, sets them
// afresh.
std::vector<std::string> environment_for_new_copy(const std::vector<std::string>& env,
                                                  const std::vector<std::string>& old_mounts);

}  // namespace orvia::config
