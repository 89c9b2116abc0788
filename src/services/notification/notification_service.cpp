/*
 * Lets page script raise desktop notifications and ask for permission, which is granted without
 * asking the user. For `notify`, the options object is decoded into a notification, which goes to
 * the injected sender or, without one, to notify::show. The success reply follows that hand-over
 * and carries no delivery result. Decoding checks the members that take effect first and then a
 * table of members that are accepted without effect, so a wrong type in either ends the call
 * before anything is sent.
 */
#include "services/notification/notification_service.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/expected.hpp"
#include "bridge/args.hpp"
#include "config/shell_config.hpp"

namespace orvia::bridge::scripts {
extern const std::string_view notification_js;
}

namespace orvia::services {
namespace {

constexpr std::string_view k_notify = "notify";
constexpr std::string_view k_options = "options";

// Strings and Maps are arrays whose elements must all be strings or all be objects; Map is one
// object.
enum class Expect { String, I32, Bool, Map, Strings, Maps };

// Members of the options object that other platforms use; accepted here
// with their types checked, and otherwise without effect.
struct MemberType {
  std::string_view name;
  Expect type;
};
// Adding a name here makes calls with a wrongly typed value fail: {"silent": "yes"} is refused,
// while a name that is neither listed nor used passes unexamined.
constexpr MemberType k_members_without_effect[] = {
    {"id", Expect::I32},           {"channelId", Expect::String},  {"schedule", Expect::Map},
    {"largeBody", Expect::String}, {"summary", Expect::String},    {"actionTypeId", Expect::String},
    {"group", Expect::String},     {"groupSummary", Expect::Bool}, {"inboxLines", Expect::Strings},
    {"largeIcon", Expect::String}, {"iconColor", Expect::String},  {"attachments", Expect::Maps},
    {"extra", Expect::Map},        {"ongoing", Expect::Bool},      {"autoCancel", Expect::Bool},
    {"silent", Expect::Bool},
};

std::string type_error(const shell::Json& found, std::string_view expected) {
  return bridge::invalid_type_error(k_options, k_notify, found, expected);
}

// Null stands for an absent member.
std::expected<void, std::string> check_member(const shell::Json& value, Expect type) {
  if (value.is_null()) return {};
  switch (type) {
    case Expect::String:
      if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
      return {};
    case Expect::Bool:
      if (!value.is_boolean()) return std::unexpected(type_error(value, "a boolean"));
      return {};
    case Expect::Map:
      if (!value.is_object()) return std::unexpected(type_error(value, "a map"));
      return {};
    case Expect::I32: {
      // Floating-point numbers are not integers here, so 3.0 is a type error, while 3000000000
      // gets past this line and becomes a value error below.
      if (!value.is_number_integer()) return std::unexpected(type_error(value, "i32"));
      // The stored signedness picks the getter. Read as int64_t, the unsigned value
      // 18446744073709551615 would become -1 and seem to fit. 2147483647 is the largest value
      // accepted, and 2147483648 is refused.
      const bool fits =
          value.is_number_unsigned()
              ? value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
              : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                    value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
      if (!fits) {
        return std::unexpected(
            bridge::invalid_value_error(k_options, k_notify, bridge::describe_found(value), "i32"));
      }
      return {};
    }
    case Expect::Strings:
    case Expect::Maps: {
      if (!value.is_array()) return std::unexpected(type_error(value, "a sequence"));
      // The error describes the offending element, not the array. An empty array passes.
      for (const auto& item : value) {
        if (type == Expect::Strings && !item.is_string())
          return std::unexpected(type_error(item, "a string"));
        if (type == Expect::Maps && !item.is_object())
          return std::unexpected(type_error(item, "a map"));
      }
      return {};
    }
  }
  return {};
}

// Absent and null both give an empty optional, which leaves the choice of default to
// decode_notify_args.
std::expected<std::optional<std::string>, std::string> string_member(const shell::Json& options,
                                                                     const char* name) {
  auto it = options.find(name);
  if (it == options.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(type_error(*it, "a string"));
  return it->get<std::string>();
}

class NotificationService final : public shell::Service {
 public:
  explicit NotificationService(NotificationSender send) : send_(std::move(send)) {}

  // Registered first so its page script runs before the dialog service's.
  std::string name() const override { return "notification"; }
  std::string page_script() const override { return std::string(bridge::scripts::notification_js); }
  std::vector<std::string_view> commands() const override {
    return {k_notify, "request_permission", "is_permission_granted"};
  }

  void run(shell::ServiceCall call) override {
    if (call.command == k_notify) {
      // The configured name comes first; the built-in constant gives a default title to a call
      // that has no shell.
      const std::string product =
          call.shell ? call.shell->config().product_name : std::string(config::product_name);
      auto notification = decode_notify_args(call.args, product);
      if (!notification) {
        call.respond(shell::Reply::failure(std::move(notification.error())));
        return;
      }
      // The reply is sent only after this hand-over returns, so a sender that blocks also delays
      // the page's answer.
      if (send_) {
        send_(std::move(*notification));
      } else {
        notify::show(std::move(*notification));
      }
      call.respond(shell::Reply::success());
    } else if (call.command == "request_permission") {
      // Nothing to ask: the desktop shows what the program sends.
      call.respond(shell::Reply::success("granted"));
    } else if (call.command == "is_permission_granted") {
      // This answer is a JSON boolean, unlike the string that request_permission returns.
      call.respond(shell::Reply::success(true));
    } else {
      call.respond(shell::Reply::failure("Command " + call.command + " not found"));
    }
  }

 private:
  NotificationSender send_;
};

}  // namespace

std::expected<notify::Notification, std::string> decode_notify_args(
    const shell::Json& args, const std::string& product_name) {
  // Only presence is tested here: a missing `options` gives the missing-key error, while an
  // explicit null gets through and is refused below as not being a map.
  if (!args.is_object() || !args.contains(std::string(k_options))) {
    return std::unexpected(bridge::missing_key_error(k_options, k_notify));
  }
  const shell::Json& options = args[std::string(k_options)];
  if (!options.is_object()) return std::unexpected(type_error(options, "a map"));

  notify::Notification n;
  auto title = ORVIA_TRY(string_member(options, "title"));
  auto body = ORVIA_TRY(string_member(options, "body"));
  auto icon = ORVIA_TRY(string_member(options, "icon"));
  auto sound = ORVIA_TRY(string_member(options, "sound"));
  // Running after the four used members fixes which error is reported when several types are
  // wrong: title, body, icon and sound first, then the table's order, whatever the order in the
  // page's object.
  for (const auto& member : k_members_without_effect) {
    auto it = options.find(std::string(member.name));
    if (it == options.end()) continue;
    ORVIA_TRY(check_member(*it, member.type));
  }

  // Only an absent or null title is replaced; a title given as an empty string stays empty.
  n.title = title.value_or(product_name);
  n.body = body.value_or("");
  n.icon = std::move(icon);
  n.sound = std::move(sound);
  return n;
}

std::shared_ptr<shell::Service> make_notification_service(NotificationSender send) {
  return std::make_shared<NotificationService>(std::move(send));
}

}  // namespace orvia::services
