// The updater service's install and download_and_install commands: handles
// and their kinds, the downloaded-bytes resource kept or removed, the
// download events followed by the installation.
#include "services/updater/install_command.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/updater/updater_service.hpp"
#include "unit/support/elf_image.hpp"
#include "unit/updater/install_support.hpp"
#include "unit/updater/signing_helpers.hpp"
#include "unit/updater/test_servers.hpp"
#include "updater/download.hpp"

namespace orvia::services {
namespace {

using shell::Json;
using test::fixture_base64;
using test::HttpServer;
using test::read_file;
using test::Sandbox;
using test::sign_with_minisign;
using test::write_file;
using updater::BundleType;
using updater::DownloadedBytes;
using updater::Update;

using test::elf_image;

// The two contents differ, so reading the executable back tells which of them is in place. kOld is
// plain text, which is enough for a file that is just replaced; kNew is built by elf_image and is
// also the content that gets signed.
const std::string kOld = "old AppImage";
const std::string kNew = elf_image("new AppImage, signed");

// A page's resource table with an AppImage offer and, optionally, bytes.
class InstallCommandTest : public testing::Test {
 protected:
  // The installation replaces an existing file, so each test starts with the old one in place.
  void SetUp() override { write_file(box_.executable(), kOld); }

  // The offer of kNew, whose signature states a version newer than the running one.
  shell::ResourceId store_update() {
    auto update = std::make_shared<Update>();
    update->context.bundle_type = BundleType::AppImage;
    update->context.executable_path = box_.executable();
    // Older than the 1.4.0 that sign() states in the trusted comment. Raising this to 1.4.0 or
    // above would make the offer no longer an update.
    update->current_version = "0.1.1";
    // A failed signing is not reported here. It shows later, when the command that uses this offer
    // does not succeed.
    update->signature = sign(kNew).value_or("");
    update->context.config.pubkey = fixture_base64("test.pub");
    return table_.add(std::move(update));
  }
  // The sandbox's PATH holds only stand-ins; minisign is the system's. The
  // trusted comment states the release's version, as every release's does.
  static std::optional<std::string> sign(const std::string& payload,
                                         std::string_view key = "test.key") {
    test::ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
    return sign_with_minisign(payload, key, false, "version:1.4.0");
  }
  // Places bytes in the table directly, as a finished download would have left them, so the
  // install command can be tested without a server.
  shell::ResourceId store_bytes(const std::string& bytes) {
    auto resource = std::make_shared<DownloadedBytes>();
    resource->bytes.assign(bytes.begin(), bytes.end());
    return table_.add(std::move(resource));
  }

  Sandbox box_;
  shell::ResourceTable table_;
};

TEST_F(InstallCommandTest, InstallsAndRemovesTheBytes) {
  const auto update = store_update();
  const auto bytes = store_bytes(kNew);
  // The command takes two handles from the same table: the offer says where and how to install,
  // the other holds the content.
  const auto reply = run_install_command({{"updateRid", update}, {"bytesRid", bytes}}, table_);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(read_file(box_.executable()), kNew);
  // After success the bytes handle is used up and a lookup gives null. The offer stays, as it does
  // after a download.
  EXPECT_EQ(table_.get<DownloadedBytes>(bytes), nullptr);
  EXPECT_NE(table_.get<Update>(update), nullptr);
  EXPECT_EQ(box_.leftovers(), std::vector<std::string>{});
}

TEST_F(InstallCommandTest, FailureKeepsBytesForAnotherTry) {
  const auto update = store_update();
  const auto bytes = store_bytes(kNew);
  std::filesystem::remove(box_.executable());  // nothing to replace: an I/O error
  const auto reply = run_install_command({{"updateRid", update}, {"bytesRid", bytes}}, table_);
  ASSERT_FALSE(reply.ok);
  // Error 2 is ENOENT on Linux, the result of the file removed above.
  EXPECT_EQ(reply.value, Json("No such file or directory (os error 2)"));
  // The bytes must survive the failure, because the second run below passes the same two handles
  // and nothing is downloaded or stored again.
  ASSERT_NE(table_.get<DownloadedBytes>(bytes), nullptr);

  // The page tries again once the cause is gone.
  write_file(box_.executable(), kOld);
  const auto again = run_install_command({{"updateRid", update}, {"bytesRid", bytes}}, table_);
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(read_file(box_.executable()), kNew);
  EXPECT_EQ(table_.get<DownloadedBytes>(bytes), nullptr);
}

// Missing handles, handles of the wrong kind, and bad arguments.
TEST_F(InstallCommandTest, BadHandlesAndBadArguments) {
  const auto update = store_update();
  const auto bytes = store_bytes(kNew);
  struct Row {
    const char* name;
    Json args;
    std::string text;
  };
  // Each row breaks one handle or leaves one out. The unknown ids differ, 4242 and 4243, so the
  // text shows which of the two was refused. In bytes_as_update the same live handle is valid as
  // bytes but not as an offer, and the offer is what the text names.
  const Row rows[] = {
      {"unknown_update",
       {{"updateRid", 4242}, {"bytesRid", bytes}},
       "resource id 4242 is not an update offer of this page"},
      {"bytes_as_update",
       {{"updateRid", bytes}, {"bytesRid", bytes}},
       "resource id " + std::to_string(bytes) + " is not an update offer of this page"},
      {"unknown_bytes",
       {{"updateRid", update}, {"bytesRid", 4243}},
       "resource id 4243 is not downloaded update bytes of this page"},
      {"update_as_bytes",
       {{"updateRid", update}, {"bytesRid", update}},
       "resource id " + std::to_string(update) + " is not downloaded update bytes of this page"},
      {"missing_update_rid",
       {{"bytesRid", bytes}},
       "invalid args `updateRid` for command `install`: command install missing required key "
       "updateRid"},
      {"missing_bytes_rid",
       {{"updateRid", update}},
       "invalid args `bytesRid` for command `install`: command install missing required key "
       "bytesRid"},
  };
  for (const Row& row : rows) {
    const auto reply = run_install_command(row.args, table_);
    ASSERT_FALSE(reply.ok) << row.name;
    EXPECT_EQ(reply.value, Json(row.text)) << row.name;
    // The two are the offer and the bytes stored above. A refused call must remove neither, and
    // the rows that follow depend on them.
    EXPECT_EQ(table_.size(), 2u) << row.name;
  }
  // Checked after the last row: none of the refused calls touched the executable.
  EXPECT_EQ(read_file(box_.executable()), kOld);
}

// What the page's channel received.
struct Channel {
  std::mutex mutex;
  std::vector<std::string> events;
  shell::PageEmitter emitter() {
    // Captures this, so the channel has to outlive the command. The mutex guards the appends; the
    // tests read events without it after the command has returned.
    return [this](std::uint32_t, Json message) {
      std::lock_guard lock(mutex);
      events.push_back(message.at("event").get<std::string>());
    };
  }
};

// Adds a server and a channel to the sandbox and table of the base class, so that one command can
// be followed from the request to the replaced file.
class DownloadAndInstallTest : public InstallCommandTest {
 protected:
  void SetUp() override {
    // The override hides the base version, so it has to be called by name. Without it there would
    // be no old executable to replace.
    InstallCommandTest::SetUp();
    server_.routes().Get("/new.AppImage", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kNew, "application/octet-stream");
    });
    server_.start();
  }
  // Unlike store_update(), this sets a download URL and takes the signature from the caller, so a
  // test can pass one made with the wrong key.
  shell::ResourceId store_offer(std::string signature) {
    auto update = std::make_shared<Update>();
    update->context.bundle_type = BundleType::AppImage;
    update->context.executable_path = box_.executable();
    update->download_url = base::Url::parse(server_.url("/new.AppImage")).value();
    update->signature = std::move(signature);
    update->current_version = "0.1.1";
    update->context.config.pubkey = fixture_base64("test.pub");
    return table_.add(std::move(update));
  }
  HttpServer server_;
  Channel channel_;
};

// Sends the download events, then installs.
TEST_F(DownloadAndInstallTest, DownloadEventsThenInstall) {
  const auto signature = sign(kNew);
  ASSERT_TRUE(signature.has_value());
  const auto rid = store_offer(*signature);
  const auto reply =
      run_download_and_install_command({{"rid", rid}, {"onEvent", 7}}, table_, channel_.emitter());
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(read_file(box_.executable()), kNew);
  // At least Started, one Progress and Finished; more Progress events may come, depending on how
  // the body is split.
  ASSERT_GE(channel_.events.size(), 3u);
  EXPECT_EQ(channel_.events.front(), "Started");
  // Finished ends the download, not the installation, which adds no event of its own. The page
  // learns the outcome of the installation from the reply.
  EXPECT_EQ(channel_.events.back(), "Finished");
  // The one entry is the offer. The bytes go straight to the installation, so the page has no
  // second handle to close.
  EXPECT_EQ(table_.size(), 1u) << "no resource is made";
  EXPECT_EQ(box_.leftovers(), std::vector<std::string>{});
}

TEST_F(DownloadAndInstallTest, ABadSignatureInstallsNothing) {
  // A real signature of the same bytes, but by another key than the test.pub set in the offer.
  // What fails is the verification, not the decoding of the signature.
  const auto signature = sign(kNew, "other.key");
  ASSERT_TRUE(signature.has_value());
  const auto rid = store_offer(*signature);
  const auto reply =
      run_download_and_install_command({{"rid", rid}, {"onEvent", 7}}, table_, channel_.emitter());
  ASSERT_FALSE(reply.ok);
  EXPECT_TRUE(reply.value.is_string());
  EXPECT_EQ(read_file(box_.executable()), kOld);
  // The signature is judged after the whole body has arrived, so Finished is sent although the
  // command then fails and the old file stays.
  EXPECT_EQ(channel_.events.back(), "Finished");
  EXPECT_EQ(table_.size(), 1u);
}

// Takes the download command's arguments, reported under its own name.
TEST_F(DownloadAndInstallTest, TakesDownloadArguments) {
  // Same rule as for the download command, but the text carries this command's name in both
  // places.
  const auto reply = run_download_and_install_command({{"onEvent", 7}}, table_, channel_.emitter());
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, Json("invalid args `rid` for command `download_and_install`: command "
                              "download_and_install missing required key rid"));
  const auto unknown =
      run_download_and_install_command({{"rid", 99}, {"onEvent", 7}}, table_, channel_.emitter());
  EXPECT_EQ(unknown.value, Json("resource id 99 is not an update offer of this page"));
  // Covers both calls above: neither a missing nor an unknown rid gets as far as the first event.
  EXPECT_TRUE(channel_.events.empty());
}

// Handles install and download_and_install.
TEST(UpdaterServiceCommands, InstallAndDownloadAndInstall) {
  auto service = make_updater_service();
  for (const char* command : {"check", "download", "install", "download_and_install"}) {
    EXPECT_TRUE(service->handles(command)) << command;
  }
  // Command names are matched with their case, so the capital letter makes this another, unhandled
  // name.
  EXPECT_FALSE(service->handles("Install"));
}

}  // namespace
}  // namespace orvia::services
