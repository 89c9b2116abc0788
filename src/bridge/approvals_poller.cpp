/*
 * Builds the page script of the approvals poller by copying the embedded text and swapping its
 * single interval line for one with the caller's milliseconds.
 */
#include "bridge/approvals_poller.hpp"

#include <string_view>

namespace orvia::bridge {
namespace scripts {
extern const std::string_view approvals_poller_js;
}

namespace {
// The one line of the script that names the interval.
constexpr std::string_view k_interval_line = "const POLL_MS = 60000;";
constexpr std::string_view k_interval_prefix = "const POLL_MS = ";
}  // namespace

std::string approvals_poller_script(std::uint32_t interval_ms) {
  std::string script(scripts::approvals_poller_js);
  const auto at = script.find(k_interval_line);
  // The second search starts one past the first match, so a repeated line gives the empty string
  // too.
  if (at == std::string::npos || script.find(k_interval_line, at + 1) != std::string::npos)
    return {};
  script.replace(at, k_interval_line.size(),
                 std::string(k_interval_prefix) + std::to_string(interval_ms) + ";");
  return script;
}

}  // namespace orvia::bridge
