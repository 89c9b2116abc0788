#pragma once
// Downloading an offered update into memory and handing the bytes back only
// once their minisign signature has been verified.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "updater/error.hpp"
#include "updater/update.hpp"

namespace orvia::updater {

// ChunkCallback and TransferHooks: see update.hpp.

// Verified bytes of one download, as kept in a page's resource table until
// the install command consumes them.
struct DownloadedBytes {
  std::vector<std::uint8_t> bytes;
};

inline constexpr std::string_view kOctetStream = "application/octet-stream";

using http::parse_content_length;

// The most the buffer reserves up front from an announced length; a larger
// body grows it as it arrives, so a server's claim alone cannot claim memory.
inline constexpr std::size_t kMaxInitialReservation = std::size_t{256} << 20;

// The largest release file a download accepts: far beyond any release of a
// desktop client, and a bound on what a mirror or a plain-http hop can make
// the program hold before the signature is checked.
inline constexpr std::uint64_t kMaxDownloadSize = std::uint64_t{1} << 30;

// The text carried by RequestFailed for a non-2xx status
// ("Download request failed with status: 404 Not Found").
std::string download_failure_message(long status);

// GETs update.download_url with the update's headers (plus Accept:
// application/octet-stream unless an Accept header is there) and client
// settings, reports progress through the hooks (on the calling thread),
// then verifies the whole body against update.signature and the settings'
// public key. Nothing is returned unless the signature verifies. A stop
// asked for through the hooks ends the transfer with an HttpClient error and
// drops what arrived, also when it comes in `on_download_finish`.
std::expected<std::vector<std::uint8_t>, UpdaterError> download(const Update& update,
                                                                const TransferHooks& hooks = {});

// The error of a transfer stopped through its hooks after its last byte.
UpdaterError stopped_error();

// Progress of one download as page script (and the release tool) sees it.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Finished;
  std::optional<std::uint64_t> content_length;  // Started
  std::size_t chunk_length = 0;                 // Progress

  static DownloadEvent started(std::optional<std::uint64_t> length) {
    return {Kind::Started, length, 0};
  }
  static DownloadEvent progress(std::size_t length) {
    return {Kind::Progress, std::nullopt, length};
  }
  static DownloadEvent finished() { return {Kind::Finished, std::nullopt, 0}; }

  // {"event":"Started","data":{"contentLength":N|null}},
  // {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
  nlohmann::json to_json() const;
};

using DownloadEventSink = std::function<void(const DownloadEvent&)>;

// Hooks that report a download through events: Started once right before
// the first Progress, one Progress per chunk, Finished after the body (before
// the signature check). Exceptions thrown by the sink are swallowed: a
// listener that went away must not end the download.
TransferHooks event_hooks(DownloadEventSink sink);

}  // namespace orvia::updater
