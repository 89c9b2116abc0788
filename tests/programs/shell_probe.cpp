// A small program built on the shell, driven by the end-to-end tests:
//   shell_probe restart <log>   first start: restart from a worker thread (once
//                               the file named by ORVIA_PROBE_GATE exists, when
//                               set); each copy logs a JSON line with its pid,
//                               executable, executable size and arguments; the
//                               restarted copy then exits 0
//   shell_probe exit <code>     exit(code) from a worker thread once the loop runs
//   shell_probe bad-config      the configuration cannot be built
//   shell_probe setup-error     the setup hook fails
//   shell_probe dialogs         opens a window "Probe" and then message dialogs
//                               as asked on standard input, one JSON object a
//                               line; writes one JSON answer line for each
//                               (see dialog_request below)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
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

// ---------------------------------------------------------------- dialogs --

using nlohmann::json;
namespace shell = orvia::shell;

void print_line(const json& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

shell::DialogButtons buttons_of(const json& buttons) {
  const std::string set = buttons.value("set", "Ok");
  const auto labels = buttons.value("labels", std::vector<std::string>{});
  if (set == "OkCancel") return shell::DialogButtons::ok_cancel();
  if (set == "YesNo") return shell::DialogButtons::yes_no();
  if (set == "YesNoCancel") return shell::DialogButtons::yes_no_cancel();
  if (set == "OkCustom") return shell::DialogButtons::ok_custom(labels.at(0));
  if (set == "OkCancelCustom")
    return shell::DialogButtons::ok_cancel_custom(labels.at(0), labels.at(1));
  if (set == "YesNoCancelCustom") {
    return shell::DialogButtons::yes_no_cancel_custom(labels.at(0), labels.at(1), labels.at(2));
  }
  return shell::DialogButtons::ok();
}

// One request: {"id": n, "op": "ask", "from": "worker" | "blocking-pool" |
// "gui-blocking" | "gui-callback", "heading", "message", "kind", "buttons":
// {"set", "labels"}, "parent"}, or {"id": n, "op": "hide" | "show"} for the
// probe's window. Answers {"id": n, "answer": text} or {"id": n, "error": text}.
void dialog_request(const shell::ShellHandle& handle, const json& request) {
  const auto id = request.value("id", 0);
  const std::string op = request.value("op", "ask");
  if (op == "hide" || op == "show") {
    handle.run_on_gui([handle, id, op] {
      auto window = handle.get_window("probe");
      if (window) (void)(op == "hide" ? window->hide() : window->show());
      print_line({{"id", id}, {"done", op}});
    });
    return;
  }
  shell::MessageDialogOptions options;
  if (request.contains("heading")) options.heading = request["heading"].get<std::string>();
  options.message = request.value("message", "");
  options.kind = shell::dialog_kind_from_name(request.value("kind", ""));
  options.buttons = buttons_of(request.value("buttons", json::object()));
  if (request.contains("parent")) options.parent = request["parent"].get<std::string>();

  auto answer_line = [id](const std::expected<std::string, std::string>& answer) {
    if (answer) {
      print_line({{"id", id}, {"answer", *answer}});
    } else {
      print_line({{"id", id}, {"error", answer.error()}});
    }
  };
  const std::string from = request.value("from", "worker");
  if (from == "gui-blocking") {
    handle.run_on_gui(
        [handle, options, answer_line] { answer_line(handle.message_dialog_blocking(options)); });
  } else if (from == "gui-callback") {
    handle.run_on_gui([handle, options, answer_line] {
      handle.message_dialog(options, [answer_line](std::string a) { answer_line(a); });
    });
  } else if (from == "blocking-pool") {
    orvia::runtime::spawn_blocking(
        [handle, options, answer_line] { answer_line(handle.message_dialog_blocking(options)); });
  } else {
    orvia::runtime::spawn(
        [handle, options, answer_line] { answer_line(handle.message_dialog_blocking(options)); });
  }
}

void serve_dialogs(const shell::ShellHandle& handle) {
  shell::WindowOptions window;
  window.label = "probe";
  window.title = "Probe";
  window.width = 400;
  window.height = 300;
  window.url = "about:blank";
  (void)handle.create_window(std::move(window));
  std::thread([handle] {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
      auto request = json::parse(buffer, nullptr, false);
      if (!request.is_discarded()) dialog_request(handle, request);
    }
    handle.exit(0);
  }).detach();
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
  } else if (mode == "dialogs") {
    serve_dialogs(shell);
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
  return orvia::shell::run(
      std::move(assembly),
      [bad_config]() -> std::expected<orvia::config::ShellConfig, std::string> {
        if (bad_config) return std::unexpected("the probe's configuration is broken");
        return orvia::config::build_shell_config();
      });
}
