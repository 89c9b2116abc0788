#pragma once
// Logging facade: one spdlog logger per target name. Unless ORVIA_LOG asks
// for records (enable_from_environment), no sink is installed and the level
// stays off, so records cost a level check and are never formatted or
// written. Tests may raise the level and attach a sink of their own.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace orvia::log {

// The logger for a target ("app_lib", "druvo_plugin_updater", ...; the names
// are listed in config/contracts.hpp), created on first use with the level
// and sinks in force. Thread-safe.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Send every target's records at or above `level` to `sink`. Not safe while
// other threads write records: attach at start or in a test's set-up.
void attach_sink(spdlog::sink_ptr sink, spdlog::level::level_enum level);
void detach_sinks();

// The variable that asks for records on standard error.
inline constexpr const char* kLevelVariable = "ORVIA_LOG";

// What a value of ORVIA_LOG asks for: "error", "warn" (or "warning"),
// "info", "debug" in any case, or "off". Unset or empty: off. Anything else
// is `unknown` and means warn.
struct RequestedLevel {
  spdlog::level::level_enum level = spdlog::level::off;
  bool unknown = false;
};
RequestedLevel requested_level(const char* value);

// A record's text as it may be shown: the password of every URL in it
// masked ("https://user:***@host/"), and line breaks and other control
// characters escaped, so one record stays one line.
std::string shown_text(std::string_view text);

// A thread-safe sink writing one line per record to `stream` (time, level,
// target, text), each text passed through shown_text and the line flushed
// at once.
spdlog::sink_ptr line_sink(std::FILE* stream);

// Reads ORVIA_LOG and, when it asks for records, sends them to standard
// error; an unknown value is reported there once. Call at start, while the
// process has one thread.
void enable_from_environment();

}  // namespace orvia::log
