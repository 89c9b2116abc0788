#pragma once
// Logging facade: one spdlog logger per target name. No sink is installed and
// the level stays off, so records cost a level check and are never formatted
// or written. Tests (and debugging) may raise the level and attach a sink.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace orvia::log {

// The logger for a target ("app_lib", "druvo_plugin_updater", ...; the names
// are listed in config/contracts.hpp), created on first use with level off
// and no sinks. Thread-safe.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// For tests: send every target's records at or above `level` to `sink`.
void attach_sink(spdlog::sink_ptr sink, spdlog::level::level_enum level);
void detach_sinks();

}  // namespace orvia::log
