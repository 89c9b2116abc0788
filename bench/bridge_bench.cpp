// Page -> native -> page round trips per second: through the full bridge
// (invoke key, grant table, argument decoding, the command, the JSON reply)
// beside the bare web-extension channel, where the native side answers every
// message at once without reading it. The same page, the same page-side
// bridge script and the same window run both; only the native handler
// differs.
//
//   bridge_bench [ROUNDS=5] [CALLS=3000]
//
// Needs a display and a session bus (xvfb-run -a dbus-run-session -- ...).
// Runs itself once per mode and round, interleaved, after one warm-up round,
// and prints every run, the medians and full/raw.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "bridge/dispatcher.hpp"
#include "config/shell_config.hpp"
#include "shell/shell.hpp"

namespace {

constexpr int kPort = ORVIA_BRIDGE_BENCH_PORT;

// The page: waits for the bridge, runs CALLS sequential invocations of the
// workspace's own command with the arguments the approvals poller sends, then
// reports the rate back to the server.
std::string page(int calls) {
  return fmt::format(
      R"(<!doctype html><html><head><meta charset="utf-8"><title>bridge</title></head>
<body><script>
(async function () {{
  const args = {{ count: 3, filename: 'Invoice 2291.pdf', orgName: 'Orvia Business' }};
  const core = window.__DESKTOP__.core;
  for (let i = 0; i < 200; i++) await core.invoke('notify_pending_approvals', args);
  const start = performance.now();
  for (let i = 0; i < {0}; i++) await core.invoke('notify_pending_approvals', args);
  const ms = performance.now() - start;
  fetch('/result?rate=' + ({0} * 1000 / ms).toFixed(1));
}})();
</script></body></html>)",
      calls);
}

// A one-thread HTTP server for the page and the result; enough for one
// client asking one thing per connection.
void serve(int listener, std::string body) {
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::string head;
    std::array<char, 4096> buf{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(client, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      head.append(buf.data(), static_cast<std::size_t>(n));
    }
    std::string reply_body = body;
    if (head.starts_with("GET /result?rate=")) {
      const auto end = head.find(' ', 17);
      std::printf("%s\n", head.substr(17, end - 17).c_str());
      std::fflush(stdout);
      reply_body.clear();
    }
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        reply_body.size(), reply_body);
    (void)send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(client);
    if (reply_body.empty()) std::_Exit(0);
  }
}

// The command at the end of the full bridge: answers with what it was given,
// after the dispatcher has checked and decoded the call.
void echo_command(orvia::bridge::AppInvocation invocation) {
  invocation.respond(orvia::shell::Reply::success(std::move(invocation.args)));
}

orvia::shell::Result setup(const orvia::shell::ShellHandle& shell) {
  orvia::shell::WindowOptions options;
  options.label = "main";
  options.title = "bridge bench";
  options.url = shell.config().workspace_origin + "/business";
  auto window = shell.create_window(std::move(options));
  if (!window) return std::unexpected(window.error());
  return {};
}

int run_one(bool full, int calls) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kPort);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 8) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", kPort);
    return 1;
  }
  std::thread(serve, listener, page(calls)).detach();

  auto key = orvia::bridge::generate_invoke_key();
  if (!key) return 1;
  orvia::shell::Assembly assembly;
  assembly.setup = &setup;
  assembly.bridge = [full, key = *key](const orvia::shell::ShellHandle& shell)
      -> std::pair<std::string, orvia::shell::CallHandler> {
    if (!full) {
      return {orvia::bridge::bridge_script(key), [](orvia::shell::IncomingCall call) {
                call.respond(orvia::shell::Reply::success());
              }};
    }
    orvia::bridge::Dispatcher::Options options{
        .invoke_key = key,
        .grants = orvia::bridge::GrantTable::build(shell.config(),
                                                   {{"notify_pending_approvals", &echo_command}}),
        .commands = {{"notify_pending_approvals", &echo_command}},
        .find_service = [](const std::string&) { return nullptr; },
        .spawn = [](std::function<void()> task) { orvia::runtime::spawn(std::move(task)); },
        .report = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
        .shell = shell,
    };
    auto dispatcher = std::make_shared<orvia::bridge::Dispatcher>(std::move(options));
    return {orvia::bridge::bridge_script(key),
            [dispatcher](orvia::shell::IncomingCall call) { dispatcher->handle(std::move(call)); }};
  };
  return orvia::shell::run(std::move(assembly), [] { return orvia::config::build_shell_config(); });
}

// Runs this program in one mode; the rate it printed, if any.
std::optional<double> measure(const char* self, bool full, int calls) {
  const std::string command =
      fmt::format("'{}' --mode={} --calls={}", self, full ? "full" : "raw", calls);
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  std::array<char, 64> line{};
  std::optional<double> rate;
  if (std::fgets(line.data(), line.size(), out) != nullptr)
    rate = std::strtod(line.data(), nullptr);
  pclose(out);
  return rate;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first.starts_with("--mode=")) {
    const bool full = first == "--mode=full";
    const int calls = argc > 2 ? std::atoi(argv[2] + std::string_view("--calls=").size()) : 3000;
    return run_one(full, calls);
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 3000;
  std::vector<double> raw, full;
  fmt::print("bridge_bench: {} sequential round trips per run, {} counted rounds\n", calls, rounds);
  fmt::print("{:>5} {:>18} {:>18}\n", "round", "raw channel /s", "full bridge /s");
  for (int round = 0; round <= rounds; ++round) {
    const auto r = measure(argv[0], false, calls);
    const auto f = measure(argv[0], true, calls);
    const std::string label = round == 0 ? "warm" : std::to_string(round);
    fmt::print("{:>5} {:>18} {:>18}\n", label, r ? fmt::format("{:.0f}", *r) : "FAILED",
               f ? fmt::format("{:.0f}", *f) : "FAILED");
    std::fflush(stdout);
    if (round > 0 && r && f) {
      raw.push_back(*r);
      full.push_back(*f);
    }
  }
  if (raw.empty()) return 1;
  const double mr = median(raw), mf = median(full);
  fmt::print("median: raw {:.0f}/s, full {:.0f}/s, full/raw {:.2f}\n", mr, mf, mf / mr);
  return 0;
}
