#pragma once
// Test helpers around the committed test-only minisign keys: reading the
// fixtures, and signing arbitrary payloads with the real minisign command.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/base64.hpp"

namespace orvia::test {

inline std::filesystem::path minisign_fixture(std::string_view name) {
  return std::filesystem::path(ORVIA_FIXTURES_DIR) / "minisign" / name;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> to_bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// base64 of a fixture file's text: the form the updater settings and the
// release manifest carry.
inline std::string fixture_base64(std::string_view name) {
  return updater::encode_base64(read_file(minisign_fixture(name)));
}

// A fresh directory under the system temporary directory, removed on scope exit.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvia-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Signs `payload` with a committed secret key using the minisign command and
// returns base64 of the signature file text; nothing when minisign failed.
// A `trusted_comment` (no single quotes) replaces minisign's own.
inline std::optional<std::string> sign_with_minisign(std::string_view payload,
                                                     std::string_view key_name = "test.key",
                                                     bool legacy = false,
                                                     std::string_view trusted_comment = {}) {
  TempDir dir;
  const auto data = dir.path() / "payload";
  const auto sig = dir.path() / "payload.minisig";
  write_file(data, payload);
  const std::string comment =
      trusted_comment.empty() ? std::string() : "-t '" + std::string(trusted_comment) + "' ";
  const std::string command = std::string("minisign -S ") + (legacy ? "-l " : "") + comment +
                              "-s '" + minisign_fixture(key_name).string() + "' -m '" +
                              data.string() + "' -x '" + sig.string() +
                              "' </dev/null >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return updater::encode_base64(read_file(sig));
}

}  // namespace orvia::test
