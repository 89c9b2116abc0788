// Strict base64, the outer layer of the key and signature texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "updater/base64.hpp"

using namespace orvia::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any bytes survive the round trip through the encoder.
  const std::string encoded = encode_base64(text);
  FUZZ_CHECK(encoded.size() % 4 == 0);
  auto back = decode_base64(encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == text);

  // Strict decoding accepts exactly one text per byte string: the canonical one.
  auto decoded = decode_base64(text);
  if (decoded) FUZZ_CHECK(encode_base64(*decoded) == text);

  auto as_text = base64_to_string(text);
  if (as_text) {
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(*as_text == *decoded);
    FUZZ_CHECK(is_valid_utf8(*as_text));
  } else if (as_text.error().kind() == ErrorKind::SignatureText) {
    FUZZ_CHECK(decoded.has_value() && !is_valid_utf8(*decoded));
  } else {
    FUZZ_CHECK(as_text.error().kind() == ErrorKind::Base64Decode);
    FUZZ_CHECK(!decoded.has_value());
  }
  return 0;
}
