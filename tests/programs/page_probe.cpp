// A shell with the application's notification and dialog services whose main
// window shows a page of the shell's own local origin, driven by the
// end-to-end tests:
//   page_probe <script>   runs the file <script> in that page at document
//                         start, after the services' page scripts
//   page_probe navigate <first> <then> <granted-origin>
//                         opens <first>; `report` is also granted to pages of
//                         <granted-origin>; once a line arrives on standard
//                         input, the program itself loads <then>
// The page reports through the bridge: the command `report` writes its
// argument object to standard output as one JSON line. Local pages may also
// call the service command `plugin:probe|ticks` ({count, onEvent}), which
// sends {n} to the page callback `onEvent` every 100 ms, `count` times, and
// then answers null: events arriving over time.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "bridge/dispatcher.hpp"
#include "config/process_info.hpp"
#include "services/dialog/dialog_service.hpp"
#include "services/notification/notification_service.hpp"
#include "shell/shell.hpp"

namespace {

namespace shell = orvia::shell;
namespace bridge = orvia::bridge;

void report(bridge::AppInvocation invocation) {
  static std::mutex mutex;
  {
    std::lock_guard lock(mutex);
    std::printf("%s\n", invocation.args.dump().c_str());
    std::fflush(stdout);
  }
  invocation.respond(shell::Reply::success());
}

class TickService : public shell::Service {
 public:
  std::string name() const override { return "probe"; }
  std::vector<std::string_view> commands() const override { return {"ticks"}; }
  void run(shell::ServiceCall call) override {
    auto number = [&](const char* key) {
      const auto it = call.args.find(key);
      return it != call.args.end() && it->is_number_unsigned() ? it->get<unsigned>() : 0U;
    };
    const unsigned count = number("count");
    const unsigned channel = number("onEvent");
    std::thread([call = std::move(call), count, channel] {
      for (unsigned n = 1; n <= count; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (call.emit) call.emit(channel, orvia::shell::Json{{"n", n}});
      }
      call.respond(shell::Reply::success());
    }).detach();
  }
};

bool navigate_mode() {
  const auto args = orvia::config::command_line();
  return args.size() == 5 && args[1] == "navigate";
}

using Services = std::vector<std::shared_ptr<shell::Service>>;

bridge::GrantTable grants(const shell::ShellHandle& handle, const Services& services) {
  auto config = handle.config();
  if (navigate_mode()) {
    orvia::config::CommandGrant granted;
    granted.command = "report";
    granted.windows.push_back(*orvia::config::Pattern::compile("main"));
    granted.context = orvia::config::CommandGrant::Context::Remote;
    granted.remote_origin = bridge::origin_of(orvia::config::command_line()[4] + "/");
    config.command_grants["report"].push_back(std::move(granted));
  }
  return bridge::GrantTable::build(config, {}, services);
}

std::pair<std::string, shell::CallHandler> make_bridge(const shell::ShellHandle& handle,
                                                       const Services& services) {
  auto drawn = bridge::generate_invoke_key();
  if (!drawn) throw std::runtime_error(drawn.error());
  std::string key = std::move(*drawn);
  bridge::Dispatcher::Options options{
      .invoke_key = key,
      .grants = grants(handle, services),
      .commands = {{"report", &report}},
      .find_service = [handle](const std::string& name) { return handle.service(name); },
      .spawn = [](std::function<void()> task) { orvia::runtime::spawn(std::move(task)); },
      .report = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
      .shell = handle,
  };
  auto dispatcher = std::make_shared<bridge::Dispatcher>(std::move(options));
  return {bridge::bridge_script(key),
          [dispatcher](shell::IncomingCall call) { dispatcher->handle(std::move(call)); }};
}

shell::Result setup_navigate(const shell::ShellHandle& handle) {
  const auto args = orvia::config::command_line();
  shell::WindowOptions window;
  window.label = "main";
  window.title = "Navigating page";
  window.width = 640;
  window.height = 480;
  window.url = args[2];
  auto created = handle.create_window(std::move(window));
  if (!created) return std::unexpected(created.error());
  std::thread([main = *created, then = args[3]] {
    char line[256];
    if (std::fgets(line, sizeof line, stdin) != nullptr) (void)main.navigate(then);
  }).detach();
  return {};
}

shell::Result setup(const shell::ShellHandle& handle) {
  if (navigate_mode()) return setup_navigate(handle);
  const auto args = orvia::config::command_line();
  if (args.size() < 2) return std::unexpected("usage: page_probe <script>");
  std::ifstream in(args[1]);
  if (!in) return std::unexpected("cannot read " + args[1]);
  std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  shell::WindowOptions window;
  window.label = "main";
  window.title = "Local page";
  window.width = 640;
  window.height = 480;
  window.url = std::string(shell::local_scheme) + "://" + shell::local_host + "/index.html";
  window.init_scripts = {std::move(script)};
  auto created = handle.create_window(std::move(window));
  if (!created) return std::unexpected(created.error());
  return {};
}

}  // namespace

int main() {
  shell::Assembly assembly;
  assembly.services = {orvia::services::make_notification_service(),
                       orvia::services::make_dialog_service(), std::make_shared<TickService>()};
  assembly.setup = &setup;
  assembly.bridge = [services = assembly.services](const shell::ShellHandle& handle) {
    return make_bridge(handle, services);
  };
  return shell::run(std::move(assembly), [] { return orvia::config::build_shell_config(); });
}
