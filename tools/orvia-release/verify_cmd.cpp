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
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config/shell_config.hpp"
#include "release_tool.hpp"
#include "updater/base64.hpp"
#include "updater/minisign.hpp"

namespace orvia::release {

namespace {

constexpr std::string_view kCommentPrefix = "untrusted comment:";

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text as the updater receives it: base64 of the minisign file's text.
std::string as_carried(std::string text) {
  if (text.starts_with(kCommentPrefix)) return updater::encode_base64(text);
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  return text;
}

std::expected<std::string, std::string> embedded_pubkey() {
  auto shell_config = config::build_shell_config();
  if (!shell_config) return std::unexpected("the embedded configuration does not build: " + shell_config.error());
  const auto block = shell_config->service_settings_for("updater");
  const auto it = block.find("pubkey");
  if (it == block.end() || !it->is_string()) {
    return std::unexpected(std::string("the embedded updater settings have no public key"));
  }
  return it->get<std::string>();
}

}  // namespace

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
  std::string pubkey;
  if (auto key_file = options->get("pubkey")) {
    const auto key_text = read_file(*key_file);
    if (!key_text) {
      std::fprintf(stderr, "cannot read %s\n", key_file->c_str());
      return kFailed;
    }
    pubkey = as_carried(*key_text);
  } else {
    auto embedded = embedded_pubkey();
    if (!embedded) {
      std::fprintf(stderr, "%s\n", embedded.error().c_str());
      return kFailed;
    }
    pubkey = std::move(*embedded);
  }
  const std::string signature = as_carried(*signature_text);

  const std::span bytes(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
  auto verified = updater::verify_signature(bytes, signature, pubkey);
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
