#pragma once
#include <memory>

#include "shell/service.hpp"

namespace orvia::services {

// The dialog service: native message dialogs for page script.
std::shared_ptr<shell::Service> make_dialog_service();

}  // namespace orvia::services
