#include "bridge/args.hpp"

#include <gtest/gtest.h>

namespace orvia::bridge {
namespace {

constexpr const char* k_cmd = "notify_pending_approvals";

struct U32Case {
  const char* name;
  Json args;
  bool ok;
  std::uint32_t value;
  std::string error;
};

class ArgU32 : public testing::TestWithParam<U32Case> {};

TEST_P(ArgU32, DecodesOrExplains) {
  const auto& c = GetParam();
  auto r = arg_u32(c.args, "count", k_cmd);
  ASSERT_EQ(r.has_value(), c.ok) << c.name;
  if (c.ok) {
    EXPECT_EQ(*r, c.value);
  } else {
    EXPECT_EQ(r.error(), c.error);
  }
}

const std::string k_prefix = "invalid args `count` for command `notify_pending_approvals`: ";

INSTANTIATE_TEST_SUITE_P(
    Rows, ArgU32,
    testing::Values(
        U32Case{"zero", {{"count", 0}}, true, 0, ""},
        U32Case{"max", {{"count", 4294967295u}}, true, 4294967295u, ""},
        U32Case{"missing", Json::object(), false, 0,
                k_prefix + "command notify_pending_approvals missing required key count"},
        U32Case{"not_an_object", Json::array({1}), false, 0,
                k_prefix + "command notify_pending_approvals missing required key count"},
        U32Case{"string",
                {{"count", "2"}},
                false,
                0,
                k_prefix + "invalid type: string \"2\", expected u32"},
        U32Case{"string_with_escapes",
                {{"count", "a\"b\n"}},
                false,
                0,
                k_prefix + "invalid type: string \"a\\\"b\\n\", expected u32"},
        U32Case{"negative",
                {{"count", -1}},
                false,
                0,
                k_prefix + "invalid value: integer `-1`, expected u32"},
        U32Case{"too_large",
                {{"count", 4294967296ull}},
                false,
                0,
                k_prefix + "invalid value: integer `4294967296`, expected u32"},
        U32Case{"float",
                {{"count", 1.5}},
                false,
                0,
                k_prefix + "invalid type: floating point `1.5`, expected u32"},
        U32Case{"boolean",
                {{"count", true}},
                false,
                0,
                k_prefix + "invalid type: boolean `true`, expected u32"},
        U32Case{
            "null", {{"count", nullptr}}, false, 0, k_prefix + "invalid type: null, expected u32"},
        U32Case{"array",
                {{"count", Json::array()}},
                false,
                0,
                k_prefix + "invalid type: sequence, expected u32"},
        U32Case{"object",
                {{"count", Json::object()}},
                false,
                0,
                k_prefix + "invalid type: map, expected u32"}),
    [](const testing::TestParamInfo<U32Case>& row) { return std::string(row.param.name); });

TEST(ArgString, DecodesOrExplains) {
  EXPECT_EQ(*arg_string({{"orgName", ""}}, "orgName", k_cmd), "");
  EXPECT_EQ(arg_string(Json::object(), "orgName", k_cmd).error(),
            "invalid args `orgName` for command `notify_pending_approvals`: command "
            "notify_pending_approvals missing required key orgName");
  EXPECT_EQ(
      arg_string({{"orgName", 5}}, "orgName", k_cmd).error(),
      "invalid args `orgName` for command `notify_pending_approvals`: invalid type: integer `5`, "
      "expected a string");
}

TEST(OptionalArgs, AbsentAndNullGiveNothing) {
  EXPECT_EQ(*opt_string(Json::object(), "title", "message"), std::nullopt);
  EXPECT_EQ(*opt_string({{"title", nullptr}}, "title", "message"), std::nullopt);
  EXPECT_EQ(**opt_string({{"title", "T"}}, "title", "message"), "T");
  EXPECT_FALSE(opt_u32({{"timeout", "x"}}, "timeout", "check").has_value());
}

TEST(DescribeFound, FormsOfEachValueKind) {
  EXPECT_EQ(describe_found(Json(2.0)), "floating point `2.0`");
  EXPECT_EQ(describe_found(Json(-3)), "integer `-3`");
  EXPECT_EQ(describe_found(Json(false)), "boolean `false`");
  EXPECT_EQ(bytes_payload_error("count", k_cmd),
            "invalid args `count` for command `notify_pending_approvals`: command "
            "notify_pending_approvals "
            "expected a value for key count but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace orvia::bridge
