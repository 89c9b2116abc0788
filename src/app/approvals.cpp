#include <fmt/format.h>

#include "app/run.hpp"
#include "bridge/args.hpp"
#include "shell/notifications.hpp"

namespace orvia::app {

namespace {
constexpr const char* k_title = "Orvia Business Workspace";
}

std::string approvals_body(std::uint32_t count, const std::string& filename,
                           const std::string& org_name) {
  if (count < 2) {
    return fmt::format("\"{}\" is awaiting your approval in {}", filename, org_name);
  }
  return fmt::format("{} documents awaiting approval, including \"{}\" in {}", count, filename,
                     org_name);
}

// Runs on the GUI thread and never blocks it: delivery happens on a worker.
void notify_pending_approvals(bridge::AppInvocation inv) {
  const std::string& command = inv.command;
  auto count = bridge::arg_u32(inv.args, "count", command);
  if (!count) return inv.respond(shell::Reply::failure(count.error()));
  auto filename = bridge::arg_string(inv.args, "filename", command);
  if (!filename) return inv.respond(shell::Reply::failure(filename.error()));
  auto org_name = bridge::arg_string(inv.args, "orgName", command);
  if (!org_name) return inv.respond(shell::Reply::failure(org_name.error()));

  notify::show({.title = k_title,
                .body = approvals_body(*count, *filename, *org_name),
                .icon = std::nullopt,
                .sound = std::nullopt});
  inv.respond(shell::Reply::success(nullptr));
}

}  // namespace orvia::app
