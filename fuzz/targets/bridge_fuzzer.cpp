// Page invocations as the bridge receives them: the message text, then the
// argument decoding of every command a page can reach (the approvals command,
// the services' commands), with the real grant table.
//
// Input layout (FuzzedDataProvider): one byte choosing the calling page and
// window, then the message text.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/run.hpp"
#include "base/bounded_json.hpp"
#include "bridge/dispatcher.hpp"
#include "config/shell_config.hpp"
#include "fuzz_check.hpp"
#include "services/dialog/dialog_service.hpp"
#include "services/notification/notification_service.hpp"
#include "services/updater/download_command.hpp"
#include "services/updater/updater_service.hpp"

using namespace orvia;

namespace {

// Also in the seeds and the dictionary, so mutations keep reaching past the
// key check.
constexpr const char* kInvokeKey = "0123456789abcdef0123456789abcdef";

// The approvals command up to the point where it would hand the text to the
// desktop: same decoding, same text, no notification.
void approvals_without_desktop(bridge::AppInvocation invocation) {
  auto args = app::decode_pending_approvals(invocation.args, invocation.command);
  if (!args) return invocation.respond(shell::Reply::failure(std::move(args.error())));
  (void)app::approvals_body(args->count, args->filename, args->org_name);
  invocation.respond(shell::Reply::success(nullptr));
}

struct Fixture {
  config::ShellConfig config = *config::build_shell_config();
  std::shared_ptr<services::UpdaterService> updater = std::make_shared<services::UpdaterService>();
  std::shared_ptr<shell::Service> dialog = services::make_dialog_service();
  std::shared_ptr<shell::Service> notification = services::make_notification_service();
  std::unique_ptr<bridge::Dispatcher> dispatcher;

  Fixture() {
    // No endpoints: the check command decodes and applies its arguments, then
    // stops at building the updater, before any request.
    auto configured = updater->configure(
        nlohmann::json{{"pubkey", "dW50cnVzdGVkIGNvbW1lbnQ6IGtleQ=="}}, "Orvia Business Workspace",
        *base::SemVer::parse("0.1.1"), services::ProcessFacts{});
    FUZZ_CHECK(configured.has_value());
    bridge::Dispatcher::Options options{
        .invoke_key = kInvokeKey,
        .grants = bridge::GrantTable::build(
            config, {{"notify_pending_approvals", &approvals_without_desktop}},
            std::vector<std::shared_ptr<shell::Service>>{updater, dialog, notification}),
        .commands = {{"notify_pending_approvals", &approvals_without_desktop}},
        .find_service = [this](const std::string& name) -> std::shared_ptr<shell::Service> {
          if (name == "updater") return updater;
          if (name == "dialog") return dialog;
          if (name == "notification") return notification;
          return nullptr;
        },
        .spawn = {},
        .report = [](const std::string&) {},
        .shell = std::nullopt};
    dispatcher = std::make_unique<bridge::Dispatcher>(std::move(options));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  FuzzedDataProvider input(data, size);
  static const std::array<const char*, 5> kOrigins = {
      "orvia://localhost/index.html", "https://orvia.network/business",
      "https://evil.example/business", "ORVIA://localhost/", "not a url"};
  static const std::array<const char*, 3> kWindows = {"main", "other", ""};
  const auto page = input.ConsumeIntegral<std::uint8_t>();
  const std::string message = input.ConsumeRemainingBytesAsString();

  int replies = 0;
  shell::IncomingCall call;
  call.payload = message;
  call.origin_url = kOrigins[page % kOrigins.size()];
  call.window_label = kWindows[(page / kOrigins.size()) % kWindows.size()];
  call.webview_label = "main";
  call.respond = [&replies](shell::Reply reply) {
    ++replies;
    // Every failure this program produces is a text.
    if (!reply.ok) FUZZ_CHECK(reply.value.is_string());
    // The reply is written out as JSON for the page.
    (void)reply.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  call.emit = [](std::uint32_t, nlohmann::json) {};
  call.resources = std::make_shared<shell::ResourceTable>();
  fixture.dispatcher->handle(std::move(call));
  FUZZ_CHECK(replies <= 1);

  // The download command's arguments against a page that holds an offer.
  auto parsed = base::parse_json(message);
  if (parsed && parsed->is_object()) {
    const auto payload = parsed->find("payload");
    if (payload != parsed->end()) {
      auto args = services::decode_download_args(*payload, services::kDownloadCommand);
      if (args) {
        shell::ResourceTable table;
        table.add(std::make_shared<updater::Update>());
        (void)services::update_for_download(table, *args);
      }
    }
  }
  return 0;
}
