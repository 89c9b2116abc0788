#include "services/dialog/dialog_service.hpp"

namespace orvia::services {
namespace {

// Its page commands arrive with the page overrides; until then it handles none.
class DialogService final : public shell::Service {
 public:
  std::string name() const override { return "dialog"; }
  bool handles(const std::string& /*command*/) const override { return false; }
  void run(shell::ServiceCall call) override {
    call.respond(shell::Reply::failure("Command " + call.command + " not found"));
  }
};

}  // namespace

std::shared_ptr<shell::Service> make_dialog_service() { return std::make_shared<DialogService>(); }

}  // namespace orvia::services
