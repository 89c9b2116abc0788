// A server's suggested name for a download (Content-Disposition or the
// address's last part) and the names made from it for the save dialog.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "shell/download_name.hpp"

using namespace orvia::shell;

namespace {

// A second, independent check of UTF-8: the lengths of well-formed sequences
// (RFC 3629, no surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t value = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      value = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      value = (value << 6) | (d & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

void check_safe(const std::string& name) {
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.size() <= k_max_name_bytes);
  FUZZ_CHECK(valid_utf8(name));
  FUZZ_CHECK(name.front() != '.' && name.front() != ' ');
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto u = static_cast<unsigned char>(name[i]);
    FUZZ_CHECK(name[i] != '/' && name[i] != '\\');
    FUZZ_CHECK(u >= 0x20 && u != 0x7F);
    // C1 controls, U+0080 to U+009F
    if (u == 0xC2 && i + 1 < name.size())
      FUZZ_CHECK(static_cast<unsigned char>(name[i + 1]) >= 0xA0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string name = proposed_download_name(text);
  check_safe(name);
  // A safe name is its own proposal.
  FUZZ_CHECK(proposed_download_name(name) == name);
  for (const unsigned n : {1u, 2u, 10u, 9999u}) {
    const std::string numbered = numbered_name(name, n);
    FUZZ_CHECK(numbered != name);
    check_safe(numbered);
  }
  return 0;
}
