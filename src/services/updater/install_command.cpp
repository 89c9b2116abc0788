/*
 * Answers the two page commands that put an update in place, one from bytes already downloaded and
 * one that downloads and installs in a single call. Both decode their arguments first, then look
 * up the stored Update by its resource id in the calling page's table, and turn the first failure
 * into a failure Reply. Nothing is installed until each of these steps has succeeded.
 */
#include "services/updater/install_command.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "bridge/args.hpp"
#include "services/updater/download_command.hpp"
#include "updater/download.hpp"
#include "updater/update.hpp"

namespace orvia::services {

namespace {

constexpr std::string_view kUpdateRid = "updateRid";
constexpr std::string_view kBytesRid = "bytesRid";

std::string missing_bytes_text(shell::ResourceId rid) {
  return fmt::format("resource id {} is not downloaded update bytes of this page", rid);
}

}  // namespace

shell::Reply run_install_command(const shell::Json& args, shell::ResourceTable& resources) {
  // updateRid is decoded first, so when both ids are bad the reply reports only updateRid.
  auto update_rid = bridge::arg_u32(args, kUpdateRid, kInstallCommand);
  if (!update_rid) return shell::Reply::failure(std::move(update_rid.error()));
  auto bytes_rid = bridge::arg_u32(args, kBytesRid, kInstallCommand);
  if (!bytes_rid) return shell::Reply::failure(std::move(bytes_rid.error()));

  const auto update = resources.get<updater::Update>(*update_rid);
  if (!update) {
    return shell::Reply::failure(
        updater::UpdaterError::shell_error(missing_resource_text(*update_rid)).to_string());
  }
  const auto bytes = resources.get<updater::DownloadedBytes>(*bytes_rid);
  if (!bytes) {
    return shell::Reply::failure(
        updater::UpdaterError::shell_error(missing_bytes_text(*bytes_rid)).to_string());
  }
  // A failed install returns here, before the close below, which is what keeps the bytes available
  // for another attempt. The update's own id is not closed on either path.
  if (auto installed = update->install(bytes->bytes); !installed) {
    return shell::Reply::failure(installed.error().to_string());
  }
  (void)resources.close(*bytes_rid);  // already gone is as good as removed
  return shell::Reply::success(nullptr);
}

shell::Reply run_download_and_install_command(const shell::Json& args,
                                              shell::ResourceTable& resources,
                                              const shell::PageEmitter& emit) {
  // The command name is passed along so that argument errors name this command and not `download`,
  // whose decoder it shares.
  auto decoded = decode_download_args(args, kDownloadAndInstallCommand);
  if (!decoded) return shell::Reply::failure(std::move(decoded.error()));
  auto update = update_for_download(resources, *decoded);
  if (!update) return shell::Reply::failure(update.error().to_string());
  if (auto installed = update->download_and_install(page_hooks(emit, decoded->on_event));
      !installed) {
    return shell::Reply::failure(installed.error().to_string());
  }
  return shell::Reply::success(nullptr);
}

}  // namespace orvia::services
