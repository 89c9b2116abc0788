#include "bridge/approvals_poller.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orvia::bridge {
namespace {

std::string source_text() {
  std::ifstream in(std::string(ORVIA_SOURCE_DIR) + "/src/bridge/scripts/approvals_poller.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ApprovalsPollerScript, AMinuteIsTheScriptAsWritten) {
  const std::string source = source_text();
  ASSERT_NE(source.find("const POLL_MS = 60000;"), std::string::npos);
  EXPECT_EQ(approvals_poller_script(60000), source);
}

// Other intervals replace only the interval in the script.
TEST(ApprovalsPollerScript, OtherIntervalsReplaceOnlyIt) {
  const std::string source = source_text();
  const std::uint32_t intervals[] = {1, 500, 1250, 59999};
  for (std::uint32_t ms : intervals) {
    const std::string script = approvals_poller_script(ms);
    std::string expected = source;
    const std::string line = "const POLL_MS = 60000;";
    expected.replace(expected.find(line), line.size(),
                     "const POLL_MS = " + std::to_string(ms) + ";");
    EXPECT_EQ(script, expected) << ms;
    EXPECT_EQ(script.find("60000"), std::string::npos) << ms;
  }
}

}  // namespace
}  // namespace orvia::bridge
