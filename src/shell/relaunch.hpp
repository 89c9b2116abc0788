#pragma once
// What a restart starts. A package upgrade replaces the executable in place,
// so the running one's path names the new file. An AppImage runs from a
// mount of the image that goes away with the process: the image file itself
// is what has to be started again.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace orvia::shell {

// How the process was started, recorded once at start-up.
struct LaunchFacts {
  std::vector<std::string> command_line;  // as received, program name first
  std::optional<std::string> appimage;    // APPIMAGE, when set and not empty

  static LaunchFacts capture();
};

// The argument vector of the new process, the program to start first:
// the AppImage file when the process was started from one, else the running
// executable (`running_exe`, already without the " (deleted)" suffix), then
// the arguments this process received. Empty when there is nothing to start.
std::vector<std::string> relaunch_argv(const LaunchFacts& facts, const std::string& running_exe);

// Starts argv[0] with `argv`, detached, inheriting the environment, the
// working directory and the standard streams but no other descriptor.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv);

}  // namespace orvia::shell
