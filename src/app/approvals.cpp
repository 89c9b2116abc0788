/*
 * Decodes a page's JSON arguments, builds the approval text from them and hands it to the desktop
 * as a notification, replying to the page either way.
 */
#include <fmt/format.h>

#include "app/run.hpp"
#include "base/expected.hpp"
#include "bridge/args.hpp"
#include "config/shell_config.hpp"
#include "shell/notifications.hpp"

namespace orvia::app {

std::string approvals_body(std::uint32_t count, const std::string& filename,
                           const std::string& org_name) {
  // A count of 0 also takes this wording, which prints no number; 2 gives "2 documents awaiting
  // approval, including ...".
  if (count < 2) {
    return fmt::format("\"{}\" is awaiting your approval in {}", filename, org_name);
  }
  return fmt::format("{} documents awaiting approval, including \"{}\" in {}", count, filename,
                     org_name);
}

std::expected<PendingApprovals, std::string> decode_pending_approvals(const bridge::Json& args,
                                                                      std::string_view command) {
  // Arguments are read in this order, so the first bad one decides the error text.
  auto count = ORVIA_TRY(bridge::arg_u32(args, "count", command));
  auto filename = ORVIA_TRY(bridge::arg_string(args, "filename", command));
  auto org_name = ORVIA_TRY(bridge::arg_string(args, "orgName", command));
  return PendingApprovals{count, std::move(filename), std::move(org_name)};
}

// Runs on the GUI thread and never blocks it: delivery happens on a worker.
void notify_pending_approvals(bridge::AppInvocation inv) {
  auto args = decode_pending_approvals(inv.args, inv.command);
  if (!args) return inv.respond(shell::Reply::failure(std::move(args.error())));

  // Without a shell handle the title falls back to the built-in product name.
  notify::show(
      {.title = inv.shell ? inv.shell->config().product_name : std::string(config::product_name),
       .body = approvals_body(args->count, args->filename, args->org_name),
       .icon = std::nullopt,
       .sound = std::nullopt});
  // Success means the arguments decoded and the notification was handed over, not that the desktop
  // displayed it.
  inv.respond(shell::Reply::success(nullptr));
}

}  // namespace orvia::app
