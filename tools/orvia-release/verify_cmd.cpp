// orvia-release verify: checks a release file against its minisign signature
// with the same code and, by default, the same public key as the installed
// app, before the file is published.
//
//   orvia-release verify FILE SIGFILE [--pubkey FILE]
//
// SIGFILE is either the minisign signature file itself or its base64 form
// (what the release manifest carries); --pubkey FILE likewise takes a
// minisign public-key file or its base64 form. A single line break at the end
// of a base64 file is not part of the text.
#include <cstdio>
#include <string>

#include "release_tool.hpp"
#include "updater/base64.hpp"
#include "updater/minisign.hpp"

namespace orvia::release {

int run_verify(std::span<const std::string> args) {
  auto options = parse_options(args, {"pubkey"});
  if (!options) {
    std::fprintf(stderr, "orvia-release verify: %s\n", options.error().c_str());
    return kUsage;
  }
  if (options->positional.size() != 2) {
    std::fprintf(stderr, "orvia-release verify: expected FILE and SIGFILE\n");
    return kUsage;
  }
  const std::string& file = options->positional[0];
  const std::string& sig_file = options->positional[1];

  const auto data = read_file(file);
  if (!data) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return kFailed;
  }
  const auto signature_text = read_file(sig_file);
  if (!signature_text) {
    std::fprintf(stderr, "cannot read %s\n", sig_file.c_str());
    return kFailed;
  }
  const auto pubkey = pubkey_for(*options);
  if (!pubkey) {
    std::fprintf(stderr, "%s\n", pubkey.error().c_str());
    return kFailed;
  }
  const std::string signature = as_carried(*signature_text);

  const std::span bytes(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
  auto verified = updater::verify_signature(bytes, signature, *pubkey);
  if (!verified) {
    std::fprintf(stderr, "%s\n", verified.error().to_string().c_str());
    return kFailed;
  }
  // Verified, so both texts decode; show what the signer vouched for.
  const auto parsed = updater::parse_signature(updater::base64_to_string(signature).value_or(""));
  std::printf("verified %s\n", file.c_str());
  if (parsed) std::printf("trusted comment: %s\n", parsed->trusted_comment.c_str());
  return kOk;
}

}  // namespace orvia::release
