#pragma once
// The updater service's `download` command: downloads the offer stored by
// `check`, streams DownloadEvent messages to a page callback, and keeps the
// verified bytes as a DownloadedBytes resource of the calling page. The
// argument decoding and the event-reporting download are shared with
// `download_and_install`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"
#include "shell/resources.hpp"
#include "updater/download.hpp"
#include "updater/error.hpp"
#include "updater/http.hpp"
#include "updater/update.hpp"

namespace orvia::services {

inline constexpr std::string_view kDownloadCommand = "download";

// Arguments of `download` (and `download_and_install`), decoded but not yet
// checked against the page's resources or the header rules.
struct DownloadCommandArgs {
  shell::ResourceId rid = 0;
  std::uint32_t on_event = 0;  // callback id of the page's event channel
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::optional<std::chrono::milliseconds> timeout;
};

// `headers`: absent, null, or an array of [name, value] string pairs. The
// error is the bridge's argument text for `command`; also used by `check`.
std::expected<std::optional<std::vector<std::pair<std::string, std::string>>>, std::string>
decode_header_pairs(const shell::Json& args, std::string_view command);

// `timeout`: absent, null, or milliseconds; more than the clock can count is
// the longest limit it can. Also used by `check`.
std::expected<std::optional<std::chrono::milliseconds>, std::string> decode_timeout(
    const shell::Json& args, std::string_view command);

// Decodes rid, onEvent, headers, timeout in that order; the error is the
// bridge's argument text for `command`.
std::expected<DownloadCommandArgs, std::string> decode_download_args(const shell::Json& args,
                                                                     std::string_view command);

// The text of a missing handle or a resource of another kind.
std::string missing_resource_text(shell::ResourceId rid);

// A copy of the stored offer with the call's headers and time limit applied.
// ShellError for an unknown handle, BadHeaderName / BadHeaderValue for a
// header the HTTP library refuses.
std::expected<updater::Update, updater::UpdaterError> update_for_download(
    const shell::ResourceTable& resources, const DownloadCommandArgs& args);

// Hooks that send each DownloadEvent to the page callback `channel`;
// delivery failures are ignored.
updater::TransferHooks page_hooks(shell::PageEmitter emit, std::uint32_t channel);

// The whole command: the handle of a new DownloadedBytes resource, or the
// error's display text. Blocks for the download; run it on a worker.
shell::Reply run_download_command(const shell::Json& args, shell::ResourceTable& resources,
                                  const shell::PageEmitter& emit);

}  // namespace orvia::services
