#include "services/notification/notification_service.hpp"

namespace orvia::services {
namespace {

// Registered first so its page script runs before the dialog service's. Its
// page commands arrive with the page overrides; until then it handles none.
class NotificationService final : public shell::Service {
 public:
  std::string name() const override { return "notification"; }
  bool handles(const std::string& /*command*/) const override { return false; }
  void run(shell::ServiceCall call) override {
    call.respond(shell::Reply::failure("Command " + call.command + " not found"));
  }
};

}  // namespace

std::shared_ptr<shell::Service> make_notification_service() {
  return std::make_shared<NotificationService>();
}

}  // namespace orvia::services
