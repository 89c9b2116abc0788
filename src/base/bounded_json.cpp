#include "base/bounded_json.hpp"

#include <fmt/format.h>

namespace orvia::base {

namespace {

using nlohmann::json;

// The library's own document builder with a count of open containers in
// front. (Its callback parser could count them too, but it searches the
// enclosing container at the end of every nested one, which makes a large
// object of objects quadratic.)
class BoundedBuilder {
 public:
  BoundedBuilder(json& result, int max_depth)
      : builder_(result, /*allow_exceptions=*/true), max_depth_(max_depth) {}

  bool too_deep() const { return too_deep_; }

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(json::string_t& value) { return builder_.string(value); }
  bool binary(json::binary_t& value) { return builder_.binary(value); }
  bool key(json::string_t& value) { return builder_.key(value); }

  bool start_object(std::size_t elements) { return open() && builder_.start_object(elements); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) { return open() && builder_.start_array(elements); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }

  // Throws the library's parse error, as parsing without a builder does.
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  bool open() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text, int max_depth) {
  json result;
  BoundedBuilder builder(result, max_depth);
  try {
    if (!json::sax_parse(text, &builder)) {
      if (builder.too_deep())
        return std::unexpected(fmt::format("JSON nested deeper than {} levels", max_depth));
      return std::unexpected(std::string("JSON could not be read"));
    }
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return result;
}

}  // namespace orvia::base
