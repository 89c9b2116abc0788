#include "updater/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "updater/body_store.hpp"
#include "updater/minisign.hpp"

namespace orvia::updater {

namespace {

constexpr std::string_view kAcceptHeader = "Accept";
constexpr std::string_view kContentLengthHeader = "Content-Length";

bool is_success(long status) { return status >= 200 && status <= 299; }

// The error for whatever a callback (or storing a chunk) threw.
UpdaterError callback_error() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return UpdaterError::io(std::strerror(ENOMEM));
  } catch (const std::exception& e) {
    return UpdaterError::io(e.what());
  } catch (...) {
    return UpdaterError::io("a download callback failed with an unknown exception");
  }
}

}  // namespace

std::string download_failure_message(long status) {
  const std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? fmt::format("Download request failed with status: {}", status)
                        : fmt::format("Download request failed with status: {} {}", status, reason);
}

UpdaterError stopped_error() {
  return UpdaterError::http_client("the download was stopped by the caller");
}

std::expected<std::vector<std::uint8_t>, UpdaterError> download(const Update& update,
                                                                const TransferHooks& hooks) {
  const ChunkCallback& on_chunk = hooks.on_chunk;
  http::HeaderMap headers = update.context.headers;
  if (!headers.contains(kAcceptHeader)) {
    headers.append(std::string(kAcceptHeader), std::string(kOctetStream));
  }

  http::ClientSettings settings = update.client_settings();
  settings.max_body_size = kMaxDownloadSize;
  if (update.context.client_customizer)
    settings = update.context.client_customizer(std::move(settings));
  auto client = http::Client::build(std::move(settings));
  if (!client) return std::unexpected(UpdaterError::http_client(std::move(client.error())));

  // A prehashed signature is checked as the body arrives, on a second
  // thread, so the hash overlaps the transfer and the last byte leaves one
  // Ed25519 check rather than a second pass over the file.
  StreamingVerifier verifier(update.signature, update.context.config.pubkey);
  BodyStore body(verifier.reads_pieces()
                     ? BodyStore::Consumer(
                           [&](std::span<const std::uint8_t> piece) { verifier.update(piece); })
                     : BodyStore::Consumer());
  std::optional<std::uint64_t> content_length;
  // Set when storing a chunk failed; libcurl's callbacks must not throw, so
  // the failure is carried out by hand.
  std::optional<UpdaterError> store_error;

  http::StreamHandlers handlers;
  handlers.stop = hooks.stop;
  handlers.on_head = [&](const http::ResponseHead& head) {
    if (!is_success(head.status)) return false;  // no body wanted, no callback
    if (auto value = head.headers.get(kContentLengthHeader)) {
      content_length = parse_content_length(*value);
    }
    // One allocation for the announced size keeps the peak near one copy of
    // the file, but only up to a bound: the header is the server's claim, and
    // a few bytes announcing 50 GB must not reserve 50 GB. A length the
    // allocator refuses just falls back to growing.
    if (content_length) {
      try {
        body.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(*content_length, kMaxInitialReservation)));
      } catch (const std::exception&) {
      }
    }
    return true;
  };
  handlers.on_chunk = [&](std::span<const std::byte> chunk) {
    try {
      if (on_chunk) on_chunk(chunk.size(), content_length);
      const auto* first = reinterpret_cast<const std::uint8_t*>(chunk.data());
      body.append({first, chunk.size()});
      return true;
    } catch (...) {
      store_error = callback_error();
    }
    return false;
  };

  auto head = client->get(update.download_url.str(), headers, handlers);
  if (store_error) return std::unexpected(std::move(*store_error));
  if (!head) return std::unexpected(UpdaterError::http_client(std::move(head.error())));
  if (!is_success(head->status)) {
    return std::unexpected(UpdaterError::request_failed(download_failure_message(head->status)));
  }

  if (hooks.on_download_finish) {
    try {
      hooks.on_download_finish();
    } catch (...) {
      return std::unexpected(callback_error());
    }
  }
  // A stop that came with the last byte: the bytes are not wanted.
  if (hooks.stop.stop_requested()) return std::unexpected(stopped_error());

  std::vector<std::uint8_t> buffer = body.take();
  auto verified = verifier.finish(buffer);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return buffer;
}

nlohmann::json DownloadEvent::to_json() const {
  using nlohmann::json;
  switch (kind) {
    case Kind::Started:
      return json{
          {"event", "Started"},
          {"data", {{"contentLength", content_length ? json(*content_length) : json(nullptr)}}}};
    case Kind::Progress:
      return json{{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
    case Kind::Finished:
      break;
  }
  return json{{"event", "Finished"}};
}

TransferHooks event_hooks(DownloadEventSink sink) {
  auto deliver = [sink = std::move(sink)](const DownloadEvent& event) {
    if (!sink) return;
    try {
      sink(event);
    } catch (...) {
      // Delivery failures are not the download's business.
    }
  };
  TransferHooks hooks;
  hooks.on_chunk = [deliver, started = false](std::size_t chunk_length,
                                              std::optional<std::uint64_t> content_length) mutable {
    if (!started) {
      started = true;
      deliver(DownloadEvent::started(content_length));
    }
    deliver(DownloadEvent::progress(chunk_length));
  };
  hooks.on_download_finish = [deliver] { deliver(DownloadEvent::finished()); };
  return hooks;
}

}  // namespace orvia::updater
