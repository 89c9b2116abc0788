#include "base/bounded_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvia::base {
namespace {

std::string nested_arrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

std::string nested_objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(levels, '}');
}

struct Row {
  const char* name;
  std::string text;
  int max_depth;
  bool ok;
  std::string error;  // the whole error text when refused
};

class BoundedJson : public testing::TestWithParam<Row> {};

// Reads within the depth limit and refuses beyond it.
TEST_P(BoundedJson, ReadsOrRefuses) {
  const Row& row = GetParam();
  auto parsed = parse_json(row.text, row.max_depth);
  ASSERT_EQ(parsed.has_value(), row.ok) << (parsed ? parsed->dump() : parsed.error());
  if (!row.ok) {
    EXPECT_EQ(parsed.error(), row.error);
  } else {
    // The same document as the library reads without a limit.
    EXPECT_EQ(*parsed, nlohmann::json::parse(row.text));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BoundedJson,
    testing::Values(
        Row{"ArraysAtTheLimit", nested_arrays(4), 4, true, ""},
        Row{"ArraysOneOver", nested_arrays(5), 4, false, "JSON nested deeper than 4 levels"},
        Row{"ObjectsAtTheLimit", nested_objects(4), 4, true, ""},
        Row{"ObjectsOneOver", nested_objects(5), 4, false, "JSON nested deeper than 4 levels"},
        Row{"MixedAtDefaultLimit", "{\"a\":" + nested_arrays(127) + "}", kMaxJsonDepth, true, ""},
        Row{"MixedOverDefaultLimit", "{\"a\":" + nested_arrays(128) + "}", kMaxJsonDepth, false,
            "JSON nested deeper than 128 levels"},
        // Siblings do not add up: only the containers around a value count.
        Row{"ManySiblingsAtDepthTwo", "[[],[],[],[]]", 2, true, ""},
        Row{"Scalars", "[1,-2,3.5,\"s\",true,false,null]", 1, true, ""},
        Row{"DuplicateKeyLaterWins", R"({"k":1,"k":2})", 2, true, ""},
        Row{"SyntaxErrorKeepsText", "{\"a\":}", 4, false,
            "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while "
            "parsing value - "
            "unexpected '}'; expected '[', '{', or a literal"},
        Row{"TrailingGarbage", "{} x", 4, false,
            "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
            "parsing value - "
            "invalid literal; last read: '{} x'; expected end of input"},
        Row{"Empty", "", 4, false,
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
            "parsing value - "
            "unexpected end of input; expected '[', '{', or a literal"}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// A hundred thousand objects in one object are all kept.
TEST(BoundedJsonWide, KeepsHundredThousandObjectMembers) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{\"v\":" + std::to_string(i) + "}";
  text += "}";
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 100000u);
  EXPECT_EQ((*parsed)["k0"]["v"], 0);
  EXPECT_EQ((*parsed)["k99999"]["v"], 99999);
}

}  // namespace
}  // namespace orvia::base
