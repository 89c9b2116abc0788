// The URL reader: endpoints, manifest download URLs, proxy addresses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.hpp"
#include "fuzz_check.hpp"

using orvia::base::Url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = Url::parse(text);
  if (!url) {
    FUZZ_CHECK(!url.error().empty());
    return 0;
  }
  // The serialised form is a fixed point: reading it again changes nothing.
  auto again = Url::parse(url->str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->str() == url->str());
  FUZZ_CHECK(again->scheme() == url->scheme());
  FUZZ_CHECK(again->host() == url->host());
  FUZZ_CHECK(again->port() == url->port());
  FUZZ_CHECK(again->path() == url->path());
  FUZZ_CHECK(again->query() == url->query());
  FUZZ_CHECK(again->fragment() == url->fragment());
  // A serialised URL is printable ASCII only (spaces stay as they are only
  // in the opaque path of a non-special URL, as in "mailto:a b").
  for (const char c : url->str()) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  FUZZ_CHECK(url->str().starts_with(url->scheme() + ":"));
  (void)url->redacted();
  return 0;
}
