// Minisign public-key and signature texts, and the release check built on
// them: both texts come from outside (settings of a variant build, the feed).
//
// Input layout (FuzzedDataProvider): key text, signature text, then the
// signed data. The seeds are real key files, signatures and data.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "updater/base64.hpp"
#include "updater/minisign.hpp"

using namespace orvia::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string key_text = input.ConsumeRandomLengthString(512);
  const std::string signature_text = input.ConsumeRandomLengthString(1024);
  const std::vector<std::uint8_t> signed_data = input.ConsumeRemainingBytes<std::uint8_t>();

  auto key = parse_public_key(key_text);
  auto signature = parse_signature(signature_text);
  std::expected<void, std::string> direct = std::unexpected(std::string());
  if (key && signature && is_valid_utf8(key_text) && is_valid_utf8(signature_text)) {
    direct = verify_minisign(*key, *signature, signed_data);
  }

  // The release check takes both texts base64-encoded and must come to the
  // same answer as the two steps above.
  auto checked =
      verify_signature(signed_data, encode_base64(signature_text), encode_base64(key_text));
  FUZZ_CHECK(checked.has_value() == direct.has_value());
  if (checked) FUZZ_CHECK(*checked);
  if (!checked) {
    const auto kind = checked.error().kind();
    FUZZ_CHECK(kind == ErrorKind::SignatureCheck || kind == ErrorKind::SignatureText);
    // Undecodable UTF-8 is reported before the key file is even read.
    FUZZ_CHECK((kind == ErrorKind::SignatureText) ==
               (!is_valid_utf8(key_text) || (key && !is_valid_utf8(signature_text))));
  }

  // The raw texts used directly as the base64 layer.
  (void)verify_signature(signed_data, signature_text, key_text);
  return 0;
}
