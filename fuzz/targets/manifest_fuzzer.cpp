// The release feed's answer body, read the way the update check reads it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bounded_json.hpp"
#include "fuzz_check.hpp"
#include "updater/release.hpp"

using namespace orvia;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto document = base::parse_json(body);
  if (!document) return 0;
  // The whole document travels on as the offer's raw JSON (copied, then
  // written out for the page).
  const nlohmann::json raw = *document;
  (void)raw.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto release = updater::RemoteRelease::from_json(*document);
  if (!release) {
    FUZZ_CHECK(release.error().kind() == updater::ErrorKind::Json);
    (void)release.error().to_string();
    return 0;
  }
  for (const std::string key : {"linux-x86_64-deb", "linux-x86_64", ""}) {
    (void)release->download_url(key);
    (void)release->signature(key);
  }
  // What was read, written back in the manifest's own form, reads back the same.
  auto again = updater::RemoteRelease::from_json(release->to_json());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->version.to_string() == release->version.to_string());
  FUZZ_CHECK(again->notes == release->notes);
  FUZZ_CHECK(again->pub_date == release->pub_date);
  FUZZ_CHECK(again->data == release->data);
  return 0;
}
