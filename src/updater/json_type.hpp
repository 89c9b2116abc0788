#pragma once
// How the settings and release-feed readers report a JSON value of the wrong
// type: "invalid type: integer `5`, expected a string".
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace orvia::updater {

// The value as such a text names it: "null", "boolean `true`", "string \"x\""
// (the text as it is, unescaped), "integer `5`", "floating point `1.5`",
// "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// A Json error "invalid type: <value>, expected <expected>".
UpdaterError invalid_json_type(const nlohmann::json& value, std::string_view expected);

}  // namespace orvia::updater
