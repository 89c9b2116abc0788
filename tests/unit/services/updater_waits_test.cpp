// The updater's waits and page calls: with a feed check that trickles and an
// install whose password prompt stays open, as many of each as there are
// runtime workers, another page call is still answered. The calls go through
// the dispatcher and the shared runtime, as pages' calls do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "bridge/dispatcher.hpp"
#include "services/updater/updater_service.hpp"
#include "unit/updater/check_support.hpp"
#include "unit/updater/install_support.hpp"
#include "updater/download.hpp"

namespace orvia::services {
namespace {

using nlohmann::json;
using shell::Reply;
using test::Sandbox;
using test::ScopedEnv;
using updater::check_support::pki;
using updater::check_support::TlsServer;
using updater::check_support::TrustTestCa;

const std::string kLocal = "orvia://localhost/index.html";
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Answers at once, on a runtime worker: any page call that is not the updater's.
class EchoService final : public shell::Service {
 public:
  std::string name() const override { return "echo"; }
  std::vector<std::string_view> commands() const override { return {"ping"}; }
  void run(shell::ServiceCall call) override { call.respond(Reply::success("pong")); }
};

config::CommandGrant local_grant(const std::string& command) {
  config::CommandGrant g;
  g.command = command;
  g.windows.push_back(*config::Pattern::compile("main"));
  g.context = config::CommandGrant::Context::Local;
  return g;
}

TEST(UpdaterWaits, PageCallsAnsweredDuringFeedAndPrompt) {
  // One of each wait per runtime worker: enough to hold them all, were the
  // waits on them.
  const unsigned each = std::min(8u, std::max(2u, std::thread::hardware_concurrency()));

  TrustTestCa trust;
  TlsServer feed(pki().server_cert, pki().server_key);
  std::atomic<bool> released{false};
  feed.routes().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(std::size_t{1} << 20, "application/json",
                             [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               return !released && sink.write(" ", 1);
                             });
  });
  feed.start();

  Sandbox box;
  box.provide_all();
  ScopedEnv zenity("STANDIN_ZENITY", "wait");
  const auto release_file = box.root() / "release";
  ScopedEnv release("STANDIN_RELEASE", release_file.c_str());
  const auto open_prompts = box.root() / "waiting";
  std::filesystem::create_directories(open_prompts);
  ScopedEnv waiting_dir("STANDIN_WAITING", open_prompts.c_str());
  // Whatever fails, nothing is left waiting on the feed or the prompts.
  struct Release {
    std::atomic<bool>& feed;
    std::filesystem::path file;
    ~Release() {
      feed = true;
      test::write_file(file, "");
    }
  } release_at_end{released, release_file};

  auto updater_service = std::make_shared<UpdaterService>();
  ASSERT_TRUE(updater_service
                  ->configure({{"pubkey", "K"}, {"endpoints", {feed.url("/trickle")}}},
                              "Orvia Business Workspace", *base::SemVer::parse("0.1.1"), {})
                  .has_value());
  auto echo = std::make_shared<EchoService>();

  config::ShellConfig config;
  for (const char* command : {"check", "install"}) {
    const std::string name = config::service_command("updater", command);
    config.command_grants[name].push_back(local_grant(name));
  }
  config.command_grants[config::service_command("echo", "ping")].push_back(
      local_grant(config::service_command("echo", "ping")));
  bridge::Dispatcher dispatcher(bridge::Dispatcher::Options{
      .invoke_key = kKey,
      .grants = bridge::GrantTable::build(config, {}),
      .commands = {},
      .find_service = [&](const std::string& name) -> std::shared_ptr<shell::Service> {
        if (name == "echo") return echo;
        return name == "updater" ? updater_service : nullptr;
      },
      .spawn = [](std::function<void()> task) { runtime::spawn(std::move(task)); },
      .spawn_blocking =
          [](std::function<void()> task) { runtime::spawn_blocking(std::move(task)); },
      .report = [](const std::string&) {},
      .shell = std::nullopt,
  });

  auto resources = std::make_shared<shell::ResourceTable>();
  auto update = std::make_shared<updater::Update>();
  update->context.bundle_type = updater::BundleType::Deb;
  update->context.executable_path = box.executable();
  update->context.program_dirs = box.program_dirs();
  update->current_version = "0.1.1";
  const auto update_rid = resources->add(update);

  std::vector<std::future<Reply>> waiting;
  const auto call = [&](const std::string& command, json args) {
    auto answer = std::make_shared<std::promise<Reply>>();
    waiting.push_back(answer->get_future());
    dispatcher.dispatch(
        bridge::CommandRequest{command, std::move(args), 1, 2, kKey, kLocal, "main", "main"},
        [answer](Reply r) { answer->set_value(std::move(r)); }, {}, resources);
  };
  for (unsigned i = 0; i < each; ++i) {
    call("plugin:updater|check", json::object());
    auto bytes = std::make_shared<updater::DownloadedBytes>();
    const std::string deb = test::deb_package("1.4.0");
    bytes->bytes.assign(deb.begin(), deb.end());
    call("plugin:updater|install",
         json{{"updateRid", update_rid}, {"bytesRid", resources->add(bytes)}});
  }
  // Every prompt is open (so every install holds its thread) before the call.
  const auto prompts_open = [&] {
    return std::distance(std::filesystem::directory_iterator(open_prompts),
                         std::filesystem::directory_iterator{});
  };
  while (prompts_open() < static_cast<long>(each)) {
    const bool one_ended = std::any_of(waiting.begin(), waiting.end(), [](auto& reply) {
      return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    ASSERT_FALSE(one_ended) << "a call ended before its prompt opened";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto pong = std::make_shared<std::promise<Reply>>();
  auto answered = pong->get_future();
  dispatcher.dispatch(bridge::CommandRequest{"plugin:echo|ping", json::object(), 1, 2, kKey, kLocal,
                                             "main", "main"},
                      [pong](Reply r) { pong->set_value(std::move(r)); });
  // Not a measure of speed: only whether it is answered at all while the
  // waits go on (a starved call waits for them).
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answered.get().value, "pong");
  EXPECT_FALSE(released);

  released = true;
  test::write_file(release_file, "");
  for (auto& reply : waiting) {
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_FALSE(reply.get().ok);  // the feed was cut, the prompts cancelled
  }
}

}  // namespace
}  // namespace orvia::services
