#pragma once
#include <memory>

#include "shell/service.hpp"

namespace orvia::services {

// The notification service: desktop notifications for page script.
std::shared_ptr<shell::Service> make_notification_service();

}  // namespace orvia::services
