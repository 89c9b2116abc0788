// Response head lines and the Content-Length value of a download, and the
// header names and values a page may hand to the updater's commands.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "updater/download.hpp"
#include "updater/http.hpp"

using namespace orvia::updater;

namespace {

// A second, independent reading of Content-Length to compare against.
std::optional<std::uint64_t> reference_length(std::string_view value) {
  for (const char c : value) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || value.front() == '+' || value.front() == '-') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(parse_content_length(text) == reference_length(text));

  const auto line = http::parse_header_line(text);
  if (line.kind == http::HeaderLine::Kind::Field) {
    FUZZ_CHECK(line.name.find(':') == std::string::npos);
    // What the head stores is what a later lookup finds.
    http::HeaderMap headers;
    headers.append(line.name, line.value);
    FUZZ_CHECK(headers.get(line.name) == line.value);
    if (line.name == "Content-Length") (void)parse_content_length(line.value);
  }

  // Names and values from a page: a name that passes is a token, a value
  // that passes carries no line break (so it cannot smuggle a header in).
  if (http::check_header_name(text)) {
    FUZZ_CHECK(!text.empty());
    FUZZ_CHECK(text.find_first_of(" :\r\n\t") == std::string_view::npos);
  }
  if (http::check_header_value(text)) {
    FUZZ_CHECK(text.find_first_of("\r\n") == std::string_view::npos);
  }
  return 0;
}
