/*
 * Converts between bytes and strict base64, with libsodium doing the conversion itself. Decoding
 * first scans the text for a fault and its offset, and only a text that passes that scan reaches
 * the library. The outer layer for keys and signatures then checks the decoded bytes as UTF-8, so
 * its caller gets either text or an error that tells bad base64 from bad text. No state is kept
 * between calls.
 */
#include "updater/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdint>

namespace orvia::updater {

namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Expects a character that in_alphabet accepted: whatever no earlier test matches, '/' included,
// comes out as 63.
unsigned sextet(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 26;
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0') + 52;
  return c == '+' ? 62 : 63;
}

std::string describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Space, control and non-ASCII bytes are shown in hex, so a stray newline reads as byte 0x0a
  // instead of breaking up the message.
  if (byte >= 0x21 && byte < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", byte);
}

// Finds why `text` is not strict base64, so the error can say where; empty
// when it is valid.
std::string find_fault(std::string_view text) {
  // The text's own size stands for "no padding seen yet".
  std::size_t padding_at = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (padding_at == text.size()) padding_at = i;
      continue;
    }
    if (!in_alphabet(c)) return fmt::format("invalid base64: {} at offset {}", describe(c), i);
    if (padding_at != text.size()) {
      return fmt::format("invalid base64: data after padding at offset {}", i);
    }
  }
  if (text.size() % 4 != 0) {
    return fmt::format("invalid base64: length {} is not a multiple of 4 (padding is required)",
                       text.size());
  }
  const std::size_t pad = text.size() - padding_at;
  if (pad > 2) return fmt::format("invalid base64: misplaced padding at offset {}", padding_at);
  if (pad > 0) {
    // The last symbol before the padding may only carry data bits.
    const std::size_t last = padding_at - 1;
    // Two '=' leave 4 unused bits in the last symbol, one leaves 2. In "QQ==" Q is 16 and 16 &
    // 0x0f is 0, so it passes; in "QR==" R is 17, which leaves 1, and offset 1 is reported.
    const unsigned mask = pad == 2 ? 0x0f : 0x03;
    if ((sextet(text[last]) & mask) != 0) {
      return fmt::format("invalid base64: non-zero trailing bits at offset {}", last);
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (auto fault = find_fault(text); !fault.empty()) return std::unexpected(std::move(fault));
  // An upper bound of three bytes for four symbols: "QQ==" gets 3 here and is cut to the 1 byte
  // decoded.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t out_len = 0;
  // ORIGINAL variant, no ignored characters and no end pointer: the whole text
  // must be base64 (an end pointer would make sodium stop quietly at junk).
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &out_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(std::string("invalid base64 text"));
  }
  out.resize(out_len);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((b0 & 0xe0) == 0xc0) {
      len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
      len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Compared as a remainder, so a sequence cut off by the end fails before bytes past it are
    // read.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(bytes[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    // min catches overlong forms: 0xC0 0x80 decodes to 0, below 0x80. 0xE2 0x82 0xAC gives 0x20AC,
    // above 0x800, and passes.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

std::expected<std::string, UpdaterError> base64_to_string(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) return std::unexpected(UpdaterError::base64_decode(std::move(bytes.error())));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(UpdaterError::signature_text(std::string(text)));
  return std::move(*bytes);
}

}  // namespace orvia::updater
