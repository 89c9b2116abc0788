#pragma once
// Minisign public keys and signatures, and the release signature check built
// on them (Ed25519 and BLAKE2b from libsodium).
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/semver.hpp"
#include "updater/error.hpp"

namespace orvia::updater {

using KeyId = std::array<std::uint8_t, 8>;

// A minisign public-key file: an untrusted comment line, then base64 of the
// algorithm id "Ed", the 8-byte key id and the 32-byte Ed25519 key.
struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm {
  Prehashed,  // "ED": the BLAKE2b-512 digest of the data is signed
  Legacy,     // "Ed": the data itself is signed
};

// A minisign signature file: untrusted comment, signature line (algorithm
// id, key id, 64-byte signature), trusted comment, global signature over
// the signature bytes followed by the trusted comment text.
struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the text of a public-key file; the error is
// the verifier's message.
std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text);

// Reads the text of a signature file; the error is the verifier's message.
std::expected<MinisignSignature, std::string> parse_signature(std::string_view text);

// Checks `data` against the signature and key: matching key ids, the data
// signature and the global signature must all hold.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> data);

// Checks the BLAKE2b-512 digest of the data against a prehashed signature:
// key ids, the signature over the digest and the global signature.
std::expected<void, std::string> verify_minisign_digest(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        std::span<const std::uint8_t, 64> digest);

// The release check fed piece by piece while the data arrives. For a
// prehashed signature the digest grows with every piece, so the check after
// the last one is a single Ed25519 verification instead of a second pass over
// the whole file. A legacy signature signs the data itself, so `finish` reads
// the whole data for it. The key and signature are read up front, but a
// failure to read them is reported by `finish`, with the same errors and
// precedence as verify_signature.
class StreamingVerifier {
 public:
  StreamingVerifier(std::string_view release_signature, std::string_view pub_key);
  ~StreamingVerifier();
  StreamingVerifier(const StreamingVerifier&) = delete;
  StreamingVerifier& operator=(const StreamingVerifier&) = delete;

  // Adds the next piece of the data, in order.
  void update(std::span<const std::uint8_t> piece);

  // Whether update does anything: only a prehashed signature that could be
  // read is checked piece by piece.
  bool reads_pieces() const;

  // The verdict for everything given to update. `data` must be those same
  // bytes in one buffer; it is read only for a legacy signature. Call once.
  std::expected<bool, UpdaterError> finish(std::span<const std::uint8_t> data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The release check: `release_signature` and `pub_key` are base64 of the
// signature file and public-key file texts. The key is examined first, so a
// broken key is reported even when the signature is broken too. Never
// returns false: every mismatch is an error (SignatureCheck, Base64Decode or
// SignatureText).
std::expected<bool, UpdaterError> verify_signature(std::span<const std::uint8_t> data,
                                                   std::string_view release_signature,
                                                   std::string_view pub_key);

// The trusted comment of a release signature (base64 of the signature file
// text, as verify_signature takes it). It speaks for the data only once
// verify_signature has accepted that signature for that data.
std::expected<std::string, UpdaterError> signed_comment(std::string_view release_signature);

// The release version a trusted comment states: its one field
// "version:<semantic version>" (leading "v"s allowed, as in the manifest).
// Fields are separated by tabs or spaces, like minisign's own "timestamp:"
// and "file:". Nothing when there is no such field, more than one, or the
// version does not parse.
std::optional<base::SemVer> stated_version(std::string_view trusted_comment);

// The key of that field, as `orvia-release` writes and checks it.
inline constexpr std::string_view kVersionField = "version:";

}  // namespace orvia::updater
