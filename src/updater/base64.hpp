#pragma once
// Strict standard base64 (RFC 4648 alphabet, "=" padding required, zero
// trailing bits, nothing else in the text) and the outer layer of the key and
// signature texts: base64 of UTF-8 text.
#include <expected>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace orvia::updater {

// Decodes `text` strictly; on failure the decoder's own message (which names
// the offending offset).
std::expected<std::string, std::string> decode_base64(std::string_view text);

// Standard base64 encoding with padding.
std::string encode_base64(std::string_view bytes);

// True when `bytes` are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes a key or signature text: Base64Decode when the base64 is invalid,
// SignatureText (quoting `text`) when the decoded bytes are not UTF-8.
std::expected<std::string, UpdaterError> base64_to_string(std::string_view text);

}  // namespace orvia::updater
