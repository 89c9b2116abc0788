#pragma once
// An offered update, as returned by the check; consumed by download and
// install. Owned by the caller; hooks are shared.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "updater/context.hpp"
#include "updater/error.hpp"
#include "updater/http.hpp"
#include "updater/rfc3339.hpp"

namespace orvia::updater {

// Called once per received body chunk, before the chunk is stored, with the
// chunk's length and the length the server announced (if usable).
using ChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

// What a caller hands a download, and the install after it: progress
// callbacks and the one way to stop. Callbacks run on the downloading thread.
struct TransferHooks {
  ChunkCallback on_chunk;
  // Once the whole body has arrived, before the signature check.
  std::function<void()> on_download_finish;
  // Once the bytes are verified, right before anything is installed.
  std::function<void()> before_install;
  // A stop ends the transfer at once; asked for later (during one of the
  // callbacks above), nothing is verified or installed after it. Either way
  // the result is an HttpClient error and nothing of the download is kept.
  std::stop_token stop;
};

struct Update {
  std::string version;                 // the release's version, canonical (no leading "v")
  std::string current_version;         // the running copy's version, canonical
  std::optional<OffsetDateTime> date;  // manifest pub_date
  std::optional<std::string> body;     // manifest notes
  nlohmann::json raw_json;             // the whole manifest document
  base::Url download_url;
  std::string signature;  // base64 of the minisign signature file's text
  std::string target;     // custom target, else "linux"
  // The updater's settings and hooks, as the check found them (a script
  // command may replace the headers).
  UpdaterContext context;
  // The download's time limit: none from the check, whose own limit is for
  // the manifest only.
  std::optional<std::chrono::milliseconds> timeout;

  // Client settings for requests made for this update (user agent,
  // certificate flags, time limit, proxy choice), before the customizer.
  http::ClientSettings client_settings() const;
  // The offer's metadata as page script sees it.
  nlohmann::json metadata() const;

  // Installs verified release bytes in place of the running copy (a package
  // through the package tool, else the AppImage file). Blocks for the
  // package tool and the password prompts; never exits or restarts.
  std::expected<void, UpdaterError> install(std::span<const std::uint8_t> bytes) const;
  // The one road from an offer to an installed copy: download() with the
  // hooks, then install() with the verified bytes unless a stop came first;
  // the first error.
  std::expected<void, UpdaterError> download_and_install(const TransferHooks& hooks = {}) const;
};

}  // namespace orvia::updater
