#pragma once
// Lenient UTF-8 decoding: a byte that does not start a valid sequence stands
// for itself, so any byte string decodes (the glob patterns match any
// window label and any subject).
#include <cstddef>
#include <string>
#include <string_view>

namespace orvia::config {

// Decodes one code point at `i` and advances past it.
char32_t next_code_point(std::string_view s, std::size_t& i);
// Decodes the whole text, one code point per character or stray byte.
std::u32string decode_utf8(std::string_view s);

}  // namespace orvia::config
