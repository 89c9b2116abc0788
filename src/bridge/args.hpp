#pragma once
// Decoding command arguments from the page's argument object, with the
// error texts pages see.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvia::bridge {

using Json = nlohmann::json;

// How a JSON value is described in a type error: "integer `5`", "string \"x\"", ...
std::string describe_found(const Json& value);

std::string missing_key_error(std::string_view key, std::string_view command);
std::string invalid_type_error(std::string_view key, std::string_view command, const Json& found,
                               std::string_view expected);
std::string invalid_value_error(std::string_view key, std::string_view command,
                                std::string_view unexpected, std::string_view expected);
std::string bytes_payload_error(std::string_view key, std::string_view command);

// The value under `key`; a missing key fails with the missing-key text.
std::expected<std::uint32_t, std::string> arg_u32(const Json& args, std::string_view key,
                                                  std::string_view command);
std::expected<std::uint64_t, std::string> arg_u64(const Json& args, std::string_view key,
                                                  std::string_view command);
std::expected<std::string, std::string> arg_string(const Json& args, std::string_view key,
                                                   std::string_view command);
std::expected<bool, std::string> arg_bool(const Json& args, std::string_view key,
                                          std::string_view command);

// Optional arguments: absent or null give std::nullopt.
std::expected<std::optional<std::uint32_t>, std::string> opt_u32(const Json& args,
                                                                 std::string_view key,
                                                                 std::string_view command);
std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const Json& args,
                                                                 std::string_view key,
                                                                 std::string_view command);
std::expected<std::optional<std::string>, std::string> opt_string(const Json& args,
                                                                  std::string_view key,
                                                                  std::string_view command);
std::expected<std::optional<bool>, std::string> opt_bool(const Json& args, std::string_view key,
                                                         std::string_view command);

}  // namespace orvia::bridge
