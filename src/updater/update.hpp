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
#include <string>
#include <vector>

#include "base/url.hpp"
#include "updater/bundle_type.hpp"
#include "updater/error.hpp"
#include "updater/http.hpp"
#include "updater/process.hpp"
#include "updater/rfc3339.hpp"
#include "updater/settings.hpp"

namespace orvia::updater {

// Runs a closure on the GUI thread; fails when the event loop is gone.
using MainThreadRunner = std::function<std::expected<void, std::string>(std::function<void()>)>;
// Runs just before the process is replaced or ends for an update.
using OnBeforeExit = std::function<void()>;
// Called once per received body chunk, before the chunk is stored, with the
// chunk's length and the length the server announced (if usable).
using ChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Called once after the whole body has arrived, before the signature check.
using DownloadFinishedCallback = std::function<void()>;

struct Update {
  std::string version;                 // the release's version, canonical (no leading "v")
  std::string current_version;         // the running copy's version, canonical
  std::optional<OffsetDateTime> date;  // manifest pub_date
  std::optional<std::string> body;     // manifest notes
  nlohmann::json raw_json;             // the whole manifest document
  base::Url download_url;
  std::string signature;  // base64 of the minisign signature file's text
  std::string target;     // custom target, else "linux"
  Config config;          // pubkey, certificate flags, Windows options
  std::string app_name;
  std::filesystem::path executable_path;
  std::vector<std::string> installer_args;
  std::vector<std::string> current_exe_args;
  http::HeaderMap headers;                           // extra headers (without the check's Accept)
  std::optional<std::chrono::milliseconds> timeout;  // none from check
  std::optional<base::Url> proxy;
  bool proxy_disabled = false;
  http::ClientCustomizer client_customizer;
  OnBeforeExit on_before_exit;
  MainThreadRunner main_thread_runner;
  // Set only by a check that was asked to allow downgrades: the package's own
  // version is then not required to be newer than the running one.
  bool allow_downgrades = false;
  // Where the package tools and the password prompts are looked up: the
  // system's directories (a test build may put its stand-ins first).
  std::vector<std::string> program_dirs = process::system_program_dirs();
  // How the running copy was installed; chooses how an update is installed.
  std::optional<BundleType> bundle_type = current_bundle_type();

  // Client settings for requests made for this update (user agent,
  // certificate flags, time limit, proxy choice), before the customizer.
  http::ClientSettings client_settings() const;
  // The offer's metadata as page script sees it.
  nlohmann::json metadata() const;

  // Installs verified release bytes in place of the running copy (a package
  // through the package tool, else the AppImage file). Blocks for the
  // package tool and the password prompts; never exits or restarts.
  std::expected<void, UpdaterError> install(std::span<const std::uint8_t> bytes) const;
  // download() with the two callbacks, then install() with the verified
  // bytes; the first error.
  std::expected<void, UpdaterError> download_and_install(
      const ChunkCallback& on_chunk, const DownloadFinishedCallback& on_download_finish) const;
};

}  // namespace orvia::updater
