#pragma once
// The approvals poller's page script, as the main window injects it.
#include <cstdint>
#include <string>

namespace orvia::bridge {

// The poller script with `interval_ms` between its polls. The script's own
// text says a minute; anything else is put in its place. Empty if the text
// no longer holds the interval where it is expected (a build error the
// tests catch).
std::string approvals_poller_script(std::uint32_t interval_ms);

}  // namespace orvia::bridge
