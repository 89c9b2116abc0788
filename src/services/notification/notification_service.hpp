#pragma once
// The notification service: desktop notifications for page script (commands
// `notify`, `request_permission`, `is_permission_granted`) and the page script
// that replaces the page's Notification.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/notifications.hpp"
#include "shell/service.hpp"

namespace orvia::services {

// Decodes the `options` argument of `notify` into a notification; a missing
// title becomes `product_name`. The members used here (title, body, icon,
// sound) and those without effect on this platform are type-checked; any
// other member is ignored.
std::expected<notify::Notification, std::string> decode_notify_args(
    const shell::Json& args, const std::string& product_name);

// Hands a notification to the desktop without waiting for it.
using NotificationSender = std::function<void(notify::Notification)>;

// The default sender is the desktop delivery shared with the approval
// notifications.
std::shared_ptr<shell::Service> make_notification_service(NotificationSender send = {});

}  // namespace orvia::services
