// The compositing decision: WebKit's switches first, then the GPU facts.
#include "shell/acceleration.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "unit/support/row_name.hpp"
#include "unit/support/scoped_env.hpp"

namespace orvia::shell {
namespace {

using test::ScopedEnv;

// Names each case after its row.
using test::RowName;

struct ChoiceCase {
  const char* name;
  AccelerationFacts facts;
  Acceleration expected;
};

class ChooseAcceleration : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseAcceleration, Rule) {
  EXPECT_EQ(choose_acceleration(GetParam().facts), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChooseAcceleration,
    testing::Values(ChoiceCase{"gpu", {.render_node = true}, Acceleration::WebKitDefault},
                    ChoiceCase{"no_render_node", {}, Acceleration::Off},
                    ChoiceCase{"software_gl_with_gpu",
                               {.software_gl_forced = true, .render_node = true},
                               Acceleration::Off},
                    ChoiceCase{"webkit_switch_without_gpu",
                               {.webkit_switch_set = true},
                               Acceleration::WebKitDefault},
                    ChoiceCase{"webkit_switch_software_gl",
                               {.webkit_switch_set = true, .software_gl_forced = true},
                               Acceleration::WebKitDefault}),
    RowName{});

struct FactsCase {
  const char* name;
  const char* disable_compositing;
  const char* force_compositing;
  const char* libgl_software;
  std::vector<std::string> dri_entries;  // files in the fake /dev/dri; none: no directory
  AccelerationFacts expected;
};

class GatherFactsTest : public testing::TestWithParam<FactsCase> {};

// Reads the environment and the render nodes.
TEST_P(GatherFactsTest, Reads) {
  const auto& c = GetParam();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orvia-dri-" + std::to_string(::getpid()) + "-" + c.name);
  std::filesystem::remove_all(dir);
  if (!c.dri_entries.empty()) {
    std::filesystem::create_directories(dir);
    for (const auto& entry : c.dri_entries) std::ofstream(dir / entry) << "";
  }
  ScopedEnv env;
  env.set("WEBKIT_DISABLE_COMPOSITING_MODE", c.disable_compositing);
  env.set("WEBKIT_FORCE_COMPOSITING_MODE", c.force_compositing);
  env.set("LIBGL_ALWAYS_SOFTWARE", c.libgl_software);
  const auto facts = gather_acceleration_facts(dir.string());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(facts.webkit_switch_set, c.expected.webkit_switch_set) << c.name;
  EXPECT_EQ(facts.software_gl_forced, c.expected.software_gl_forced) << c.name;
  EXPECT_EQ(facts.render_node, c.expected.render_node) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GatherFactsTest,
    testing::Values(
        FactsCase{"nothing", nullptr, nullptr, nullptr, {}, {}},
        FactsCase{"render_node",
                  nullptr,
                  nullptr,
                  nullptr,
                  {"card0", "renderD128"},
                  {.render_node = true}},
        FactsCase{"card_only", nullptr, nullptr, nullptr, {"card0"}, {}},
        FactsCase{"disable_switch", "1", nullptr, nullptr, {}, {.webkit_switch_set = true}},
        FactsCase{"force_switch",
                  nullptr,
                  "1",
                  nullptr,
                  {"renderD128"},
                  {.webkit_switch_set = true, .render_node = true}},
        FactsCase{"software_gl",
                  nullptr,
                  nullptr,
                  "1",
                  {"renderD128"},
                  {.software_gl_forced = true, .render_node = true}},
        FactsCase{"software_gl_zero", nullptr, nullptr, "0", {"renderD128"}, {.render_node = true}},
        FactsCase{"software_gl_false", nullptr, nullptr, "false", {}, {}},
        FactsCase{"software_gl_empty", nullptr, nullptr, "", {}, {}}),
    RowName{});

}  // namespace
}  // namespace orvia::shell
