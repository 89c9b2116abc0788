#pragma once
// Names for files that pages hand us. A server's suggested name is outside
// input: it may hold a path, control characters or a leading dot, and it may
// name a file the user already has. These rules turn it into a name the save
// dialog can propose without harm. Plain C++, no toolkit.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvia::shell {

// The longest file name most Linux file systems take, in bytes.
inline constexpr std::size_t k_max_name_bytes = 255;

// What a download is called when its suggested name leaves nothing usable.
inline constexpr std::string_view k_fallback_download_name = "download";

// The suggested name reduced to a safe file name: its last path component
// ('/' and '\' both separate), without control characters, with invalid
// UTF-8 replaced by '_', without surrounding spaces or leading dots, at most
// `max_bytes` bytes (cut in the stem, at a character boundary, so a short
// extension stays), and never empty.
std::string proposed_download_name(std::string_view suggested,
                                   std::size_t max_bytes = k_max_name_bytes);

// `name` with " (n)" before its extension ("report (2).pdf", "notes (2)",
// "backup (2).tar.gz"), cut in the stem so it stays within `max_bytes`.
std::string numbered_name(std::string_view name, unsigned n,
                          std::size_t max_bytes = k_max_name_bytes);

// `name` itself when it is not taken, else the first numbered variant that is
// not; nothing when every variant up to a sane count is taken.
std::optional<std::string> free_name(std::string_view name,
                                     const std::function<bool(const std::string&)>& taken,
                                     std::size_t max_bytes = k_max_name_bytes);

// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace orvia::shell
