#include "shell/download_name.hpp"

#include <string>

namespace orvia::shell {

namespace {

// Past this many numbered variants something else is wrong (a folder filled
// on purpose); the caller says so instead of searching on.
constexpr unsigned k_max_variants = 9999;

// An extension longer than this is more likely part of the name ("notes.from
// the meeting with ..."), so cutting a long name may cut into it.
constexpr std::size_t k_max_kept_extension = 32;

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there
// are not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// C0 controls, DEL, and the C1 controls (U+0080 to U+009F, two bytes each).
bool is_control(std::string_view s, std::size_t i, std::size_t length) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (length == 1) return lead < 0x20 || lead == 0x7F;
  return length == 2 && lead == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
}

std::string_view last_component(std::string_view path) {
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !is_separator(path[begin - 1])) --begin;
  return path.substr(begin, end - begin);
}

std::string clean_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out.push_back('_');
      ++i;
      continue;
    }
    if (!is_control(text, i, length)) out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

bool ends_with_tar(std::string_view stem) {
  if (stem.size() <= 4) return false;
  std::string_view tail = stem.substr(stem.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == 't' && (tail[2] | 0x20) == 'a' &&
         (tail[3] | 0x20) == 'r';
}

// Where the extension starts ("report.pdf" -> 6, "a.tar.gz" -> 1), or the
// size when there is none. A leading dot starts no extension.
std::size_t extension_start(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  if (ends_with_tar(name.substr(0, dot))) return dot - 4;
  return dot;
}

// Stem + insert + extension within `max_bytes`, cutting the stem only.
std::string join_within(std::string_view name, std::string_view insert, std::size_t max_bytes) {
  std::size_t split = extension_start(name);
  if (name.size() - split > k_max_kept_extension ||
      name.size() - split + insert.size() >= max_bytes) {
    split = name.size();  // no extension worth keeping: cut anywhere
  }
  const std::string_view extension = name.substr(split);
  const std::size_t room = max_bytes - insert.size() - extension.size();
  std::string out = cut_utf8(name.substr(0, split), room);
  out.append(insert);
  out.append(extension);
  return out;
}

}  // namespace

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Back up over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string proposed_download_name(std::string_view suggested, std::size_t max_bytes) {
  std::string name = clean_characters(last_component(suggested));
  // Hidden files and names that only look empty are not what a user expects
  // to find in the download folder.
  std::size_t begin = 0;
  while (begin < name.size() && (name[begin] == '.' || name[begin] == ' ')) ++begin;
  std::size_t end = name.size();
  while (end > begin && name[end - 1] == ' ') --end;
  name = name.substr(begin, end - begin);
  if (name.empty()) return std::string(k_fallback_download_name);
  name = join_within(name, "", max_bytes);
  // A cut may end at a space.
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

std::string numbered_name(std::string_view name, unsigned n, std::size_t max_bytes) {
  return join_within(name, " (" + std::to_string(n) + ")", max_bytes);
}

std::optional<std::string> free_name(std::string_view name,
                                     const std::function<bool(const std::string&)>& taken,
                                     std::size_t max_bytes) {
  std::string candidate(name);
  if (!taken(candidate)) return candidate;
  for (unsigned n = 1; n <= k_max_variants; ++n) {
    candidate = numbered_name(name, n, max_bytes);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace orvia::shell
