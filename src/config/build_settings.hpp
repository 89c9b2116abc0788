#pragma once
// Values given to the build (CMake cache variables), compiled into one small
// generated source.
#include <cstdint>
#include <string_view>

namespace orvia::config::build {
extern const std::string_view version;           // semantic version of this build
extern const std::string_view workspace_origin;  // scheme://host[:port]
extern const std::string_view identifier;        // reverse domain + ".desktop"
extern const std::string_view updater_settings;  // JSON text of the updater block
// Milliseconds between the approvals poller's requests: a minute in the
// product; only test and bench variants are built with less.
extern const std::uint32_t approvals_poll_ms;
// Empty except in test variants: a directory searched before the system's for
// the programs an install runs, where end-to-end tests put stand-ins (no
// polkit agent runs on a test desktop). Never read from the environment.
extern const std::string_view test_program_dir;
}  // namespace orvia::config::build
