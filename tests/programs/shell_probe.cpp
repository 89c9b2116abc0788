// A small program built on the shell, driven by the end-to-end tests:
//   shell_probe restart <log>   first start: restart from a worker thread (once
//                               the file named by ORVIA_PROBE_GATE exists, when
//                               set); each copy logs a JSON line with its pid,
//                               executable, executable size and arguments; the
//                               restarted copy then exits 0
//   shell_probe exit <code>     exit(code) from a worker thread once the loop runs
//   shell_probe bad-config      the configuration cannot be built
//   shell_probe setup-error     the setup hook fails
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "config/shell_config.hpp"
#include "shell/shell.hpp"

namespace {

std::vector<std::string> args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

void log_line(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << std::endl;
}

orvia::shell::Result setup(const orvia::shell::ShellHandle& shell) {
  auto a = args();
  const std::string mode = a.size() > 1 ? a[1] : "";
  if (mode == "restart" && a.size() > 2) {
    const std::string log = a[2];
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    struct stat st {};
    stat("/proc/self/exe", &st);
    nlohmann::json line = {{"pid", getpid()},
                           {"exe", std::string(exe, n > 0 ? static_cast<size_t>(n) : 0)},
                           {"size", st.st_size},
                           {"args", std::vector<std::string>(a.begin() + 1, a.end())}};
    bool restarted = access((log + ".first").c_str(), F_OK) == 0;
    log_line(log, line.dump());
    if (restarted) {
      shell.exit(0);
    } else {
      log_line(log + ".first", "x");
      const char* gate_env = std::getenv("ORVIA_PROBE_GATE");
      std::string gate = gate_env ? gate_env : "";
      std::thread([shell, gate] {
        while (!gate.empty() && access(gate.c_str(), F_OK) != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        shell.restart();
        // Never reached: restart blocks this thread for good.
        std::fprintf(stderr, "restart returned\n");
      }).detach();
    }
  } else if (mode == "setup-error") {
    return std::unexpected("the probe's setup failed");
  } else if (mode == "exit" && a.size() > 2) {
    int code = std::stoi(a[2]);
    std::thread([shell, code] { shell.exit(code); }).detach();
  }
  return {};
}

}  // namespace

int main() {
  orvia::shell::Assembly assembly;
  assembly.setup = &setup;
  const bool bad_config = args().size() > 1 && args()[1] == "bad-config";
  return orvia::shell::run(std::move(assembly), [bad_config] {
    if (bad_config) throw std::runtime_error("the probe's configuration is broken");
    auto config = orvia::config::build_shell_config();
    if (!config) throw std::runtime_error(config.error());
    return std::move(*config);
  });
}
