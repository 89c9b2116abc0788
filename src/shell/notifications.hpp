#pragma once
// Desktop notifications over the session bus (freedesktop Notifications).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace orvia::notify {

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> icon;
  std::optional<std::string> sound;
};

// Shows `n` in the background: returns at once; delivery runs on the
// asynchronous runtime over a new bus connection and fails silently.
void show(Notification n);

// One delivery, synchronously: connects to the session bus, calls Notify and
// closes. No step waits longer than `timeout`. Returns the server's id.
std::expected<std::uint32_t, std::string> deliver(const Notification& n,
                                                  std::chrono::milliseconds timeout);

// The program's executable file name (the app name and default icon).
std::string executable_name();

// "<", ">" and "&" escaped for servers that read the body as markup.
std::string escape_body_markup(const std::string& body);

}  // namespace orvia::notify
