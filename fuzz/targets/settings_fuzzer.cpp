// The updater settings block of a variant build, read and validated as at
// start-up, then each endpoint expanded as the check expands it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bounded_json.hpp"
#include "base/semver.hpp"
#include "fuzz_check.hpp"
#include "updater/settings.hpp"
#include "updater/updater.hpp"

using namespace orvia;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto block = base::parse_json(text);
  if (!block) return 0;
  auto settings = updater::read_settings(*block);
  if (!settings) {
    const auto kind = settings.error().kind();
    FUZZ_CHECK(kind == updater::ErrorKind::Json || kind == updater::ErrorKind::InsecureEndpoint);
    return 0;
  }
  if (!settings->dangerous_insecure_transport_protocol) {
    for (const auto& endpoint : settings->endpoints) FUZZ_CHECK(endpoint.scheme() == "https");
  }
  static const auto version = *base::SemVer::parse("1.2.0-rc.1+7");
  for (const auto& endpoint : settings->endpoints) {
    auto url = updater::expand_endpoint(endpoint, version, "linux", "x86_64", "deb");
    if (url) {
      // No placeholder survives the expansion.
      FUZZ_CHECK(url->str().find("{{current_version}}") == std::string::npos);
      FUZZ_CHECK(url->str().find("%7B%7Barch%7D%7D") == std::string::npos);
    } else {
      FUZZ_CHECK(url.error().kind() == updater::ErrorKind::UrlSyntax);
    }
  }
  return 0;
}
