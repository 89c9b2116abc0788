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
  // APPIMAGE, when set, not empty and this executable runs from an AppImage
  // mount; a value inherited from elsewhere names another program.
  std::optional<std::string> appimage;
  // Where an AppImage runtime mounted an image for this process or its
  // parents (APPDIR, and the mount this executable runs from).
  std::vector<std::string> old_mounts;
  // The running executable's path at start. A package upgrade puts the new
  // file at this path; an AppImage swap moves the old file away from it, so
  // the path read at restart would name the moved (and deleted) old file.
  std::string executable;

  static LaunchFacts capture();
};

// This process's environment as the new copy gets it: without the old
// AppImage runtime's variables and search-path entries into its mount.
std::vector<std::string> restart_environment(const LaunchFacts& facts);

// The argument vector of the new process, the program to start first:
// the AppImage file when the process was started from one, else the running
// executable (`running_exe`, already without the " (deleted)" suffix), then
// the arguments this process received. Empty when there is nothing to start.
std::vector<std::string> relaunch_argv(const LaunchFacts& facts, const std::string& running_exe);

// Starts argv[0] with `argv`, detached, inheriting the environment, the
// working directory and the standard streams but no other descriptor.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv);
// The same with the environment `env` ("NAME=value" texts).
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env);

}  // namespace orvia::shell
