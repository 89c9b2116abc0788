/*
 * Reads typed arguments out of a command's JSON argument object and words the errors for those
 * that don't fit. The optional readers do the real decoding: they look the key up, treat absent
 * and null alike, and check the type. The required readers call them first and look again only
 * when nothing came back, to tell an absent key from a null one. Integers of both widths share one
 * range check, and the texts that name a wrongly typed value get its description from one place.
 */
#include "bridge/args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/expected.hpp"

namespace orvia::bridge {
namespace {

// Whole numbers below 1e17 take the fixed form. Larger ones, fractions, infinities and NaN go to
// fmt's shortest form, so 1e17 gives "1e+17" and not a long run of digits.
std::string float_text(double v) {
  // Always shows a decimal point: 2 -> "2.0", 1.5 -> "1.5".
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e17) {
    return fmt::format("{:.1f}", v);
  }
  return fmt::format("{}", v);
}

// Arguments that are not an object count as having no keys, so a required argument then fails as
// missing. The pointer leads into `args` and holds only while that value lives unchanged.
const Json* lookup(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

template <class T>
using Decoded = std::expected<T, std::string>;

// Gives `v` as an integer from 0 to `max`. With the 32-bit limit, 4294967296 fails as an invalid
// value, while 5.0 fails as an invalid type because floats are not converted, even whole ones.
Decoded<std::uint64_t> to_unsigned(const Json& v, std::string_view key, std::string_view command,
                                   std::uint64_t max, std::string_view expected) {
  // Unsigned must be tested first: the library's is_number_integer() is true for unsigned values
  // as well, and reading one above the signed 64-bit maximum as int64 would lose its value.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) {
      return std::unexpected(
          invalid_value_error(key, command, fmt::format("integer `{}`", n), expected));
    }
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, since -1 would turn into 18446744073709551615 and pass
    // the 64-bit limit.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(
          invalid_value_error(key, command, fmt::format("integer `{}`", n), expected));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type_error(key, command, v, expected));
}

}  // namespace

// Scalars are shown with their value, while arrays and objects are named by kind only, which keeps
// nested content out of the error text.
std::string describe_found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::null:
      return "null";
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::string:
      // dump() adds the quotes and escapes. The replace handler puts a substitute character for
      // invalid UTF-8, where the default handler would throw while an error is being worded.
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::discarded:
      break;
  }
  return "unit";
}

std::string missing_key_error(std::string_view key, std::string_view command) {
  return fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}",
                     key, command);
}

std::string invalid_type_error(std::string_view key, std::string_view command, const Json& found,
                               std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key,
                     command, describe_found(found), expected);
}

std::string invalid_value_error(std::string_view key, std::string_view command,
                                std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid value: {}, expected {}", key,
                     command, unexpected, expected);
}

std::string bytes_payload_error(std::string_view key, std::string_view command) {
  return fmt::format(
      "invalid args `{0}` for command `{1}`: command {1} expected a value for key {0} but the IPC "
      "call "
      "used a bytes payload",
      key, command);
}

// Required form of opt_u32, and the pattern for the three readers after it. Null is not accepted
// here: it fails with "invalid type: null, expected u32".
std::expected<std::uint32_t, std::string> arg_u32(const Json& args, std::string_view key,
                                                  std::string_view command) {
  auto r = ORVIA_TRY(opt_u32(args, key, command));
  // A wrong type or range has already failed inside opt_u32, so an empty result can only mean
  // absent or null.
  if (!r) {
    const Json* v = lookup(args, key);
    if (v == nullptr) return std::unexpected(missing_key_error(key, command));
    return std::unexpected(invalid_type_error(key, command, *v, "u32"));
  }
  return *r;
}

std::expected<std::uint64_t, std::string> arg_u64(const Json& args, std::string_view key,
                                                  std::string_view command) {
  auto r = ORVIA_TRY(opt_u64(args, key, command));
  if (!r) {
    const Json* v = lookup(args, key);
    if (v == nullptr) return std::unexpected(missing_key_error(key, command));
    return std::unexpected(invalid_type_error(key, command, *v, "u64"));
  }
  return *r;
}

std::expected<std::string, std::string> arg_string(const Json& args, std::string_view key,
                                                   std::string_view command) {
  auto r = ORVIA_TRY(opt_string(args, key, command));
  if (!r) {
    const Json* v = lookup(args, key);
    if (v == nullptr) return std::unexpected(missing_key_error(key, command));
    return std::unexpected(invalid_type_error(key, command, *v, "a string"));
  }
  // The optional is local, so its string is moved out and not copied.
  return std::move(*r);
}

std::expected<bool, std::string> arg_bool(const Json& args, std::string_view key,
                                          std::string_view command) {
  auto r = ORVIA_TRY(opt_bool(args, key, command));
  if (!r) {
    const Json* v = lookup(args, key);
    if (v == nullptr) return std::unexpected(missing_key_error(key, command));
    return std::unexpected(invalid_type_error(key, command, *v, "a boolean"));
  }
  return *r;
}

std::expected<std::optional<std::uint32_t>, std::string> opt_u32(const Json& args,
                                                                 std::string_view key,
                                                                 std::string_view command) {
  const Json* v = lookup(args, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>{};
  auto n =
      ORVIA_TRY(to_unsigned(*v, key, command, std::numeric_limits<std::uint32_t>::max(), "u32"));
  // The cast loses nothing, as to_unsigned has held `n` to the 32-bit maximum.
  return static_cast<std::uint32_t>(n);
}

std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const Json& args,
                                                                 std::string_view key,
                                                                 std::string_view command) {
  const Json* v = lookup(args, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  // The limit is the type's own maximum, so among integers only negative ones can fail here.
  auto n =
      ORVIA_TRY(to_unsigned(*v, key, command, std::numeric_limits<std::uint64_t>::max(), "u64"));
  return n;
}

std::expected<std::optional<std::string>, std::string> opt_string(const Json& args,
                                                                  std::string_view key,
                                                                  std::string_view command) {
  const Json* v = lookup(args, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  // Nothing is converted to text: the number 5 fails as "integer `5`" and is not read as "5".
  if (!v->is_string()) return std::unexpected(invalid_type_error(key, command, *v, "a string"));
  return v->get<std::string>();
}

std::expected<std::optional<bool>, std::string> opt_bool(const Json& args, std::string_view key,
                                                         std::string_view command) {
  const Json* v = lookup(args, key);
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  // Only true and false pass; 0, 1 and "true" are type errors.
  if (!v->is_boolean()) return std::unexpected(invalid_type_error(key, command, *v, "a boolean"));
  return v->get<bool>();
}

}  // namespace orvia::bridge
