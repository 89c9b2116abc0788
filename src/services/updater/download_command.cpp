/*
 * Carries out the page's `download` command: it decodes the JSON arguments, builds a copy of the
 * stored update with the call's headers and time limit, and runs the transfer while its events go
 * to the page. A failure at any of these steps ends the command with an error reply. The resource
 * table is read before the transfer and written only after it succeeds, and the id of the new
 * entry is the success value.
 */
#include "services/updater/download_command.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/expected.hpp"
#include "bridge/args.hpp"

namespace orvia::services {

namespace {

constexpr std::string_view kRid = "rid";
constexpr std::string_view kOnEvent = "onEvent";
constexpr std::string_view kHeaders = "headers";
constexpr std::string_view kTimeout = "timeout";
constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kPair = "a tuple of size 2";
constexpr std::string_view kString = "a string";

}  // namespace

std::expected<std::optional<std::vector<std::pair<std::string, std::string>>>, std::string>
decode_header_pairs(const shell::Json& args, std::string_view command) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(std::string(kHeaders));
  // Absent and empty differ: null gives nullopt, which later keeps the offer's headers, while []
  // gives an empty list, which later clears them.
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_array())
    return std::unexpected(bridge::invalid_type_error(kHeaders, command, *it, kSequence));
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(it->size());
  for (const auto& entry : *it) {
    if (!entry.is_array()) {
      return std::unexpected(bridge::invalid_type_error(kHeaders, command, entry, kPair));
    }
    // The size must be known before entry[0] and entry[1] are read below. ["Accept"] fails with
    // "invalid length 1, expected a tuple of size 2".
    if (entry.size() != 2) {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: invalid length {}, expected {}",
                      kHeaders, command, entry.size(), kPair));
    }
    for (const auto& part : entry) {
      if (!part.is_string()) {
        return std::unexpected(bridge::invalid_type_error(kHeaders, command, part, kString));
      }
    }
    pairs.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
  }
  return pairs;
}

std::expected<std::optional<std::chrono::milliseconds>, std::string> decode_timeout(
    const shell::Json& args, std::string_view command) {
  auto timeout = ORVIA_TRY(bridge::opt_u64(args, kTimeout, command));
  if (!timeout) return std::nullopt;
  // Longer than the clock can count is the same as no limit in practice.
  const auto max_ms = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  // The comparison is made while the value is still unsigned, since a count above max_ms does not
  // fit the signed type. 18446744073709551615 becomes max_ms; 5000 stays 5000.
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(*timeout > max_ms ? max_ms : *timeout));
}

std::expected<DownloadCommandArgs, std::string> decode_download_args(const shell::Json& args,
                                                                     std::string_view command) {
  DownloadCommandArgs out;
  auto rid = ORVIA_TRY(bridge::arg_u32(args, kRid, command));
  out.rid = rid;
  // A function member becomes the callback id of a channel on the page side.
  auto channel = ORVIA_TRY(bridge::arg_u32(args, kOnEvent, command));
  out.on_event = channel;
  auto headers = ORVIA_TRY(decode_header_pairs(args, command));
  out.headers = std::move(headers);
  auto timeout = ORVIA_TRY(decode_timeout(args, command));
  out.timeout = timeout;
  return out;
}

std::string missing_resource_text(shell::ResourceId rid) {
  return fmt::format("resource id {} is not an update offer of this page", rid);
}

std::expected<updater::Update, updater::UpdaterError> update_for_download(
    const shell::ResourceTable& resources, const DownloadCommandArgs& args) {
  const auto stored = resources.get<updater::Update>(args.rid);
  if (!stored)
    return std::unexpected(updater::UpdaterError::shell_error(missing_resource_text(args.rid)));
  updater::Update update = *stored;  // the stored offer stays as it was
  // The call's headers replace the stored ones as a whole and are not merged: an offer with Accept
  // and Authorization, called with Accept alone, is downloaded with Accept alone.
  if (args.headers) {
    updater::http::HeaderMap headers;
    for (const auto& [name, value] : *args.headers) {
      // The first pair that fails a check ends the call, so no transfer starts with only part of
      // the list.
      if (auto ok = updater::http::check_header_name(name); !ok) {
        return std::unexpected(updater::UpdaterError::bad_header_name(std::move(ok.error())));
      }
      if (auto ok = updater::http::check_header_value(value); !ok) {
        return std::unexpected(updater::UpdaterError::bad_header_value(std::move(ok.error())));
      }
      headers.append(name, value);
    }
    update.context.headers = std::move(headers);
  }
  // A limit of 0 is a given value and replaces the stored one; only an absent or null argument
  // keeps it.
  if (args.timeout) update.timeout = *args.timeout;
  return update;
}

// The lambda owns its emitter, so the hooks do not depend on the caller's object. With an empty
// emitter the events are dropped and the transfer is unaffected.
updater::TransferHooks page_hooks(shell::PageEmitter emit, std::uint32_t channel) {
  return updater::event_hooks(
      [emit = std::move(emit), channel](const updater::DownloadEvent& event) {
        if (emit) emit(channel, event.to_json());
      });
}

shell::Reply run_download_command(const shell::Json& args, shell::ResourceTable& resources,
                                  const shell::PageEmitter& emit) {
  auto decoded = decode_download_args(args, kDownloadCommand);
  if (!decoded) return shell::Reply::failure(std::move(decoded.error()));
  auto update = update_for_download(resources, *decoded);
  if (!update) return shell::Reply::failure(update.error().to_string());
  auto bytes = updater::download(*update, page_hooks(emit, decoded->on_event));
  if (!bytes) return shell::Reply::failure(bytes.error().to_string());
  // Creating the resource only now means a failed download leaves no entry in the table. The bytes
  // are moved in, which avoids a second copy of the whole download.
  auto resource = std::make_shared<updater::DownloadedBytes>();
  resource->bytes = std::move(*bytes);
  return shell::Reply::success(resources.add(std::move(resource)));
}

}  // namespace orvia::services
