/*
 * Checks minisign signatures over data held whole or arriving in pieces. Key and signature come as
 * base64 around minisign's own text, which is decoded, split into lines and parsed into fixed-size
 * fields. StreamingVerifier keeps the parse result, hashes pieces when the signature is of the
 * prehashed kind, and gives its verdict once, in finish(); verify_signature runs the same path in
 * one call. Both kinds end in a key id comparison and two Ed25519 checks. signed_comment and
 * stated_version only read text, so their results count only after the same signature has been
 * verified.
 */
#include "updater/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/expected.hpp"
#include "updater/base64.hpp"

namespace orvia::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kLegacyAlgorithm = "Ed";
// Differs from the legacy mark in the case of one letter, so the comparison must stay
// case-sensitive.
constexpr std::string_view kPrehashedAlgorithm = "ED";
// Algorithm mark, key id, key: 42 bytes. The parsers copy from offsets 2 and 10, which follow from
// this layout.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
// Algorithm mark, key id, Ed25519 signature: 74 bytes.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureBytes = 64;

// Splits into lines on "\n", dropping one "\r" before it; a final newline
// does not start another line, and trailing empty lines are dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The last line had no newline. Going on would add 1 to npos, which wraps to 0, and the loop
    // would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Lines of blanks count as empty here, but only at the end; an empty line further up stays and
  // makes the parsers' line count fail.
  while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string_view::npos) {
    lines.pop_back();
  }
  return lines;
}

// Base64 lines may carry trailing blanks from hand editing; the line itself
// must still be strict base64.
std::string_view trim_trailing_blanks(std::string_view line) {
  // "abcd \t" gives "abcd"; a line of blanks gives an empty view.
  const auto end = line.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view{} : line.substr(0, end + 1);
}

std::string hex_key_id(const KeyId& id) {
  // Shown as minisign shows it: the little-endian number in upper-case hex.
  std::string out;
  // Read from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 are shown as
  // "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

bool sodium_ready() {
  // Idempotent and thread-safe (1 means it was already initialised).
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2) {
    return std::unexpected(fmt::format(
        "invalid minisign public key: expected an untrusted comment line and a key line, found {} "
        "line(s)",
        lines.size()));
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(fmt::format(
        "invalid minisign public key: the first line must start with \"{}\"", kUntrustedPrefix));
  }
  const std::string_view key_line = lines[1];
  auto bytes = decode_base64(trim_trailing_blanks(key_line));
  if (!bytes) return std::unexpected("invalid minisign public key: " + bytes.error());
  // The exact length is settled first, so the mark and both copies below stay inside the decoded
  // bytes.
  if (bytes->size() != kPublicKeyBytes) {
    return std::unexpected(fmt::format("invalid minisign public key: {} bytes instead of {}",
                                       bytes->size(), kPublicKeyBytes));
  }
  if (std::string_view(*bytes).substr(0, 2) != kKeyAlgorithm) {
    return std::unexpected(std::string("unsupported minisign public key algorithm"));
  }
  MinisignPublicKey key;
  // Each copy takes as many bytes as its destination holds, so the array sizes must agree with
  // kPublicKeyBytes.
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4) {
    return std::unexpected(fmt::format(
        "invalid minisign signature: expected 4 lines (untrusted comment, signature, trusted "
        "comment, global signature), found {}",
        lines.size()));
  }
  // Only the prefix is checked. The rest of this line is covered by no signature and is not kept.
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(fmt::format(
        "invalid minisign signature: the first line must start with \"{}\"", kUntrustedPrefix));
  }
  auto sig = decode_base64(trim_trailing_blanks(lines[1]));
  if (!sig) return std::unexpected("invalid minisign signature: " + sig.error());
  if (sig->size() != kSignatureBytes) {
    return std::unexpected(fmt::format("invalid minisign signature: {} bytes instead of {}",
                                       sig->size(), kSignatureBytes));
  }
  MinisignSignature out;
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  // The mark decides what the signature covers: "ED" the BLAKE2b digest of the data, "Ed" the data
  // itself. Any other mark is refused rather than guessed at.
  if (algorithm == kPrehashedAlgorithm) {
    out.algorithm = SignatureAlgorithm::Prehashed;
  } else if (algorithm == kLegacyAlgorithm) {
    out.algorithm = SignatureAlgorithm::Legacy;
  } else {
    return std::unexpected(std::string("unsupported minisign signature algorithm"));
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, out.key_id.size());
  std::memcpy(out.signature.data(), sig->data() + 10, out.signature.size());

  if (!lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(fmt::format(
        "invalid minisign signature: the third line must start with \"{}\"", kTrustedPrefix));
  }
  // Kept with its trailing blanks, unlike the base64 lines: the global signature covers these
  // bytes, and trimming one would make it fail.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));

  auto global = decode_base64(trim_trailing_blanks(lines[3]));
  if (!global) return std::unexpected("invalid minisign global signature: " + global.error());
  // This signature has no mark or key id in front, so all 64 decoded bytes are copied from offset
  // 0.
  if (global->size() != kGlobalSignatureBytes) {
    return std::unexpected(fmt::format("invalid minisign global signature: {} bytes instead of {}",
                                       global->size(), kGlobalSignatureBytes));
  }
  std::memcpy(out.global_signature.data(), global->data(), out.global_signature.size());
  return out;
}

namespace {

std::expected<void, std::string> check_key_id(const MinisignPublicKey& key,
                                              const MinisignSignature& signature) {
  // Both verify functions come through here first, so check_signatures can count on an initialised
  // library.
  if (!sodium_ready()) return std::unexpected(std::string("the signature library failed to start"));
  // The id only tells which key was meant and gives a clearer message; the proof is the Ed25519
  // check that follows.
  if (key.key_id != signature.key_id) {
    return std::unexpected(
        fmt::format("the signature was made with key {} but the public key is {}",
                    hex_key_id(signature.key_id), hex_key_id(key.key_id)));
  }
  return {};
}

// Ed25519 over `message` (the digest or the data), then the global signature,
// which binds the trusted comment to the signature.
std::expected<void, std::string> check_signatures(const MinisignPublicKey& key,
                                                  const MinisignSignature& signature,
                                                  std::span<const std::uint8_t> message) {
  // libsodium returns 0 for a valid signature and -1 otherwise.
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("signature verification failed"));
  }
  // The signed message is the 64 signature bytes followed by the comment without its "trusted
  // comment: " prefix; a comment of 10 bytes makes 74. A comment taken from another signature
  // therefore fails, even under the same key.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("global signature verification failed (trusted comment)"));
  }
  return {};
}

// verify_minisign_digest takes exactly 64 bytes, and its caller passes an array of this constant's
// size.
static_assert(crypto_generichash_BYTES_MAX == 64);

}  // namespace

// `digest` must be the unkeyed 64-byte BLAKE2b hash of the complete data; a shorter or keyed one
// is a different value and does not verify.
std::expected<void, std::string> verify_minisign_digest(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        std::span<const std::uint8_t, 64> digest) {
  if (auto ok = check_key_id(key, signature); !ok) return ok;
  if (signature.algorithm != SignatureAlgorithm::Prehashed) {
    // A legacy signature covers the data, never a digest of it.
    return std::unexpected(std::string("signature verification failed"));
  }
  return check_signatures(key, signature, digest);
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> data) {
  if (auto ok = check_key_id(key, signature); !ok) return ok;
  if (signature.algorithm == SignatureAlgorithm::Prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // The null key and length 0 select unkeyed hashing, as in StreamingVerifier, so both ways
    // reach the same digest.
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    return check_signatures(key, signature, digest);
  }
  // A legacy signature needs the whole data at once, because Ed25519 runs over the data itself.
  return check_signatures(key, signature, data);
}

struct StreamingVerifier::State {
  struct Parsed {
    MinisignPublicKey key;
    MinisignSignature signature;
  };
  // An error until the constructor assigns the real result, so no empty key can pass for a parsed
  // one.
  std::expected<Parsed, UpdaterError> parsed = std::unexpected(UpdaterError::io(""));
  bool hashing = false;  // a prehashed signature that parsed: the digest is being built
  // Set by the first finish() that gets past the parse result; later pieces are then ignored and a
  // second finish() is refused.
  bool finished = false;
  crypto_generichash_state hash{};
};

// Parse failures are not thrown: they are stored, and finish() returns them. Each argument is
// base64 of a whole minisign text, whose key and signature lines are base64 again, hence two
// decoding steps.
StreamingVerifier::StreamingVerifier(std::string_view release_signature, std::string_view pub_key)
    : state_(std::make_unique<State>()) {
  // The key is examined first, so a broken key is reported even when the
  // signature is broken too.
  state_->parsed = [&]() -> std::expected<State::Parsed, UpdaterError> {
    auto key_text = base64_to_string(pub_key);
    if (!key_text) return std::unexpected(std::move(key_text.error()));
    auto key = parse_public_key(*key_text);
    if (!key) return std::unexpected(UpdaterError::signature_check(std::move(key.error())));

    auto signature_text = base64_to_string(release_signature);
    if (!signature_text) return std::unexpected(std::move(signature_text.error()));
    auto signature = parse_signature(*signature_text);
    if (!signature) {
      return std::unexpected(UpdaterError::signature_check(std::move(signature.error())));
    }
    return State::Parsed{*key, std::move(*signature)};
  }();
  // Should the library fail to start, hashing stays off; finish() then goes through
  // verify_minisign, where check_key_id reports that failure.
  if (state_->parsed && state_->parsed->signature.algorithm == SignatureAlgorithm::Prehashed &&
      sodium_ready()) {
    // The digest length is part of the BLAKE2b parameters, so it must equal the length asked for
    // in finish().
    crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    state_->hashing = true;
  }
}

// Defined here because unique_ptr needs the complete State to delete it.
StreamingVerifier::~StreamingVerifier() = default;

// Pieces must come in the order of the data, but their sizes do not matter: "ab" then "c" hashes
// like "abc". With a legacy signature or a failed parse the call does nothing.
void StreamingVerifier::update(std::span<const std::uint8_t> piece) {
  if (!state_->hashing || state_->finished || piece.empty()) return;
  crypto_generichash_update(&state_->hash, piece.data(), piece.size());
}

// When false, finish() cannot rely on earlier pieces, and a legacy signature needs the complete
// data passed there.
bool StreamingVerifier::reads_pieces() const { return state_->hashing; }

// With a prehashed signature `data` is not looked at: the verdict is on the pieces given to
// update(), so all of them must have been passed before. Success is the value true; failure is an
// error, not false.
std::expected<bool, UpdaterError> StreamingVerifier::finish(std::span<const std::uint8_t> data) {
  if (!state_->parsed) return std::unexpected(state_->parsed.error());
  if (state_->finished) {
    return std::unexpected(UpdaterError::signature_check("the signature check was already made"));
  }
  // Set before the check, so a failed check uses up the verifier as well; finalising the hash
  // leaves its state unfit for more input.
  state_->finished = true;
  const auto& [key, signature] = *state_->parsed;
  std::expected<void, std::string> ok;
  if (state_->hashing) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state_->hash, digest.data(), digest.size());
    ok = verify_minisign_digest(key, signature, digest);
  } else {
    ok = verify_minisign(key, signature, data);
  }
  if (!ok) return std::unexpected(UpdaterError::signature_check(std::move(ok.error())));
  return true;
}

std::expected<bool, UpdaterError> verify_signature(std::span<const std::uint8_t> data,
                                                   std::string_view release_signature,
                                                   std::string_view pub_key) {
  StreamingVerifier verifier(release_signature, pub_key);
  // Needed for prehashed signatures, while finish() uses its own argument for legacy ones, so the
  // data goes to both.
  verifier.update(data);
  return verifier.finish(data);
}

// Needs no key and checks no signature: the text is as claimed until verify_signature or finish()
// accepts the same `release_signature`.
std::expected<std::string, UpdaterError> signed_comment(std::string_view release_signature) {
  const std::string text = ORVIA_TRY(base64_to_string(release_signature));
  auto signature = parse_signature(text);
  if (!signature)
    return std::unexpected(UpdaterError::signature_check(std::move(signature.error())));
  return std::move(signature->trusted_comment);
}

// Fields are separated by blanks, and the one starting with kVersionField states the version. No
// such field, two of them, or one that does not parse give nullopt alike.
std::optional<base::SemVer> stated_version(std::string_view trusted_comment) {
  std::optional<std::string_view> found;
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    // For the last field find_first_of gives npos, which is capped to the end of the text.
    const std::size_t end =
        std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    const std::string_view field = trusted_comment.substr(at, end - at);
    if (field.starts_with(kVersionField)) {
      if (found) return std::nullopt;  // two statements: believe neither
      found = field.substr(kVersionField.size());
    }
    // Steps over one blank. In "a b" the fields start at 0 and 2, then 4 lies past the size 3 and
    // ends the loop. Two blanks in a row merely yield an empty field.
    at = end + 1;
  }
  if (!found) return std::nullopt;
  // Leading "v" letters are dropped, so "v1.2.3" and "1.2.3" state the same version.
  std::string_view text = *found;
  while (text.starts_with('v')) text.remove_prefix(1);
  auto version = base::SemVer::parse(text);
  if (!version) return std::nullopt;
  return *version;
}

}  // namespace orvia::updater
