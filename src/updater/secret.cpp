/*
 * Keeps password bytes in a growable heap buffer that is zeroed before its storage is released,
 * and fills such a buffer from a prompt's raw output. password_from_prompt_output walks the output
 * twice with utf8_sequence, first to find the trimmed range and then to append it, so it makes no
 * copy outside a SecretBuffer. In the buffer, size_ never exceeds capacity_, and data_ is null
 * exactly when capacity_ is 0.
 */
#include "updater/secret.hpp"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace orvia::updater {

// The source is left null and empty, so the bytes keep a single owner.
SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // Without this test, self-assignment would wipe and free the buffer's own contents.
  if (this != &other) {
    // clear() wipes but keeps the storage, so it has to run before the delete.
    clear();
    ::operator delete(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() {
  if (data_ != nullptr) {
    sodium_memzero(data_, capacity_);
    ::operator delete(data_);
  }
}

// `bytes` must not point into this buffer: growing frees the old storage before the new bytes are
// copied.
void SecretBuffer::append(const void* bytes, std::size_t size) {
  if (size == 0) return;
  if (size_ + size > capacity_) {
    // Doubles from 64 until the data fits: with 100 of 128 bytes used, adding 200 needs 300 and
    // gives 512.
    std::size_t capacity = capacity_ == 0 ? 64 : capacity_;
    while (capacity < size_ + size) capacity *= 2;
    auto* grown = static_cast<char*>(::operator new(capacity));
    if (size_ > 0) std::memcpy(grown, data_, size_);
    if (data_ != nullptr) {
      sodium_memzero(data_, capacity_);
      ::operator delete(data_);
    }
    data_ = grown;
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, bytes, size);
  size_ += size;
}

void SecretBuffer::clear() {
  // Wipes the full capacity, with a call the compiler may not drop as it may a plain memset. The
  // storage stays for reuse.
  if (data_ != nullptr) sodium_memzero(data_, capacity_);
  size_ = 0;
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `bad` set to the
// length of the maximal invalid prefix (at least 1) to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = b(i);
  if (lead < 0x80) return 1;
  std::size_t need;
  // `lo` and `hi` bound only the second byte; later ones may be 0x80..0xBF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // After 0xE0 or 0xF0 the raised minimum rejects overlong forms; after 0xED the lowered maximum
    // rejects surrogates, and after 0xF4 values above U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const std::uint8_t c = b(i + k);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) break;
  }
  if (k > need) return need + 1;
  // Counts the lead and the continuation bytes accepted: E2 82 41 gives 2, so one replacement
  // covers E2 82 and 41 is read next.
  bad = k;
  return 0;
}

// Expects one sequence already accepted by utf8_sequence; only its length selects the formula.
char32_t decode(std::string_view seq) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(seq[k]));
  };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

SecretBuffer password_from_prompt_output(std::string_view output) {
  SecretBuffer text;
  // Byte ranges of the first and past-the-last non-white-space characters.
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  // One pass to find the trimmed range in terms of decoded characters; a
  // second to write it, replacing invalid sequences.
  for (std::size_t i = 0; i < output.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(output, i, bad);
    const std::size_t step = n > 0 ? n : bad;
    // An invalid sequence counts as visible, so it is replaced and not trimmed.
    const bool blank = n > 0 && is_white_space(decode(output.substr(i, n)));
    if (!blank) {
      if (first == std::string_view::npos) first = i;
      // Moves past each visible character, so inner blanks survive: " a b " gives first 1 and end
      // 4.
      end = i + step;
    }
    i += step;
  }
  if (first == std::string_view::npos) return text;
  // Starts on a boundary of the first pass, so it meets the same sequences and lands exactly on
  // `end`.
  for (std::size_t i = first; i < end;) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(output, i, bad);
    if (n > 0) {
      text.append(output.data() + i, n);
      i += n;
    } else {
      text.append(kReplacement, 3);
      i += bad;
    }
  }
  return text;
}

}  // namespace orvia::updater
