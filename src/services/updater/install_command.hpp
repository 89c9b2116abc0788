#pragma once
// The updater service's `install` and `download_and_install` commands.
#include <string_view>

#include "shell/command.hpp"
#include "shell/resources.hpp"

namespace orvia::services {

inline constexpr std::string_view kInstallCommand = "install";
inline constexpr std::string_view kDownloadAndInstallCommand = "download_and_install";

// `install` (updateRid, bytesRid): installs the DownloadedBytes with the
// stored offer. Removes the bytes resource after a success, keeps it after a
// failure so that the page may try again. Blocks; run it on a worker.
shell::Reply run_install_command(const shell::Json& args, shell::ResourceTable& resources);

// `download_and_install`: the `download` command's arguments and events, then
// install; no resource is made. Blocks; run it on a worker.
shell::Reply run_download_and_install_command(const shell::Json& args,
                                              shell::ResourceTable& resources,
                                              const shell::PageEmitter& emit);

}  // namespace orvia::services
