/*
 * Turns a JSON value of the wrong type into an error text that shows scalars with their value and
 * containers by kind alone.
 */
#include "updater/json_type.hpp"

#include <fmt/format.h>

namespace orvia::updater {

using nlohmann::json;

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string:
      return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      // dump() prints signed and unsigned numbers alike, so values above the signed 64-bit range
      // keep their digits.
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    // Binary and discarded values, which JSON text has no type for, end here.
    default:
      return "value";
  }
}

UpdaterError invalid_json_type(const json& value, std::string_view expected) {
  return UpdaterError::json(
      fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

}  // namespace orvia::updater
