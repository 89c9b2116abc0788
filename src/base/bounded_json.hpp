#pragma once
// Reading JSON text that comes from outside (the release feed, page
// messages). The parser itself is iterative, but copying, comparing and
// writing out a value recurse once per nesting level, so a document nested
// a few hundred thousand levels deep would exhaust the stack later on.
// Documents are therefore refused beyond a fixed depth when they are read.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvia::base {

// Far beyond any manifest or argument object this program reads (three or
// four levels), far below what a thread's stack can take.
inline constexpr int kMaxJsonDepth = 128;

// Parses `text` as one JSON document (RFC 8259, UTF-8 checked). Fails with
// the parser's message, or with "JSON nested deeper than 128 levels" when an
// array or object lies more than `max_depth` containers deep.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      int max_depth = kMaxJsonDepth);

}  // namespace orvia::base
