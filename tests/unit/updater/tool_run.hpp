#pragma once
// Running the built release tools from a test and reading what they printed.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "check_support.hpp"

namespace orvia::updater::tool_run {

inline const std::string kReleaseTool =
    std::string(ORVIA_BINARY_DIR) + "/tools/orvia-release/orvia-release";
inline const std::string kMarkerTool =
    std::string(ORVIA_BINARY_DIR) + "/tools/bundle-marker/bundle-marker";

struct ToolRun {
  int status = -1;
  std::string out, err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command line; its output goes through files in the test's
// scratch directory.
inline ToolRun run(const std::string& command) {
  const std::filesystem::path dir = check_support::pki().dir;
  const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
  const int raw = std::system((command + " >" + out + " 2>" + err).c_str());
  ToolRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace orvia::updater::tool_run
