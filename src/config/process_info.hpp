#pragma once
// Facts about the running process, read from /proc.
#include <string>
#include <vector>

namespace orvia::config {

// The running executable's path; empty when it cannot be read. After an
// in-place upgrade the kernel appends " (deleted)"; the path then names the
// new file, so the suffix is dropped.
std::string executable_path();

// The command line the process received, program name first.
std::vector<std::string> command_line();

}  // namespace orvia::config
