/*
 * Parses JSON text under a nesting limit and reports both a breach of that limit and malformed
 * input as an error string instead of an exception.
 */
#include "config/bounded_json.hpp"

#include <fmt/format.h>

namespace orvia::config {

namespace {

struct TooDeep {};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text, int max_depth) {
  using nlohmann::json;
  // The callback's depth counts the containers around the one that starts.
  auto guard = [max_depth](int depth, json::parse_event_t event, json& /*parsed*/) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_depth) {
      // With max_depth 2, "[[1]]" passes at depths 0 and 1, while a third bracket arrives at depth
      // 2 and throws. Returning false would only discard the value and parse on.
      throw TooDeep{};
    }
    return true;
  };
  try {
    return json::parse(text, guard);
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("JSON nested deeper than {} levels", max_depth));
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace orvia::config
