#pragma once
// Values given to the build (CMake cache variables), compiled into one small
// generated source.
#include <string_view>

namespace orvia::config::build {
extern const std::string_view version;           // semantic version of this build
extern const std::string_view workspace_origin;  // scheme://host[:port]
extern const std::string_view identifier;        // reverse domain + ".desktop"
extern const std::string_view updater_settings;  // JSON text of the updater block
}  // namespace orvia::config::build
