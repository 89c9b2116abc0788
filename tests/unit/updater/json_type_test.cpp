// The value descriptions in the settings and release-feed type errors.
#include "updater/json_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvia::updater {
namespace {

using nlohmann::json;

struct DescribeRow {
  const char* document;  // parsed, so the value's JSON type is the one a reader meets
  const char* described;
};

TEST(JsonType, DescribesEachKindOfValue) {
  const DescribeRow rows[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-7", "integer `-7`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {R"("x")", R"(string "x")"},
      {R"("a\"b\nc")", "string \"a\"b\nc\""},  // the text itself, not re-escaped
      {"[1, 2]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(describe_json_value(json::parse(row.document)), row.described) << row.document;
  }
}

// An invalid type is a JSON error naming the value and the expectation.
TEST(JsonType, InvalidTypeNamesValueAndExpectation) {
  const UpdaterError error = invalid_json_type(json(5), "a string");
  EXPECT_EQ(error.kind(), ErrorKind::Json);
  EXPECT_EQ(error.detail(), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace orvia::updater
