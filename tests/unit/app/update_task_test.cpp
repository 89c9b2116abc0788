// The startup update flow, followed step by step with stand-in steps: which
// steps run, on which kind of thread, what is asked, and what is recorded.
#include "app/update_task.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "unit/support/row_name.hpp"
#include "updater/download.hpp"

namespace orvia::app {
namespace {

using updater::ErrorKind;
using updater::UpdaterError;

// Every record at any level, with its target and source file.
struct Record {
  std::string target;
  spdlog::level::level_enum level;
  // Empty when the record carries no source location.
  std::string file;
  std::string text;
  // EXPECT_EQ on whole vectors needs this; target, level, file and text must all agree for two
  // records to be equal.
  bool operator==(const Record&) const = default;
};

// base_sink holds its mutex while it calls sink_it_, so appending needs no lock here. The test
// reads records directly, which is sound only once the flow has stopped logging.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The name and payload are views into memory that is valid only during this call, so they are
    // copied into strings.
    records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                       msg.source.filename ? msg.source.filename : "",
                       std::string(msg.payload.data(), msg.payload.size())});
  }
  // Nothing is buffered, so there is nothing to flush.
  void flush_() override {}
};

// GoogleTest finds this by argument-dependent lookup and uses it to print readable records when
// the vectors differ.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{" << r.target << ", " << spdlog::level::to_string_view(r.level).data() << ", " << r.file
      << ", \"" << r.text << "\"}";
}

// Yes and No come back as values, CannotAsk as the error side of the expected, and Throws as an
// exception out of the confirm step.
enum class Answer { Yes, No, CannotAsk, Throws };
// What the user does in the update window.
enum class User { Waits, CancelsDownload, QuitsDownloading, QuitsInstalling };

// Several rows below fill this struct by position, so a field inserted in the middle would shift
// their values. The last two fields have to stay in step with those rows too.
struct FlowRow {
  // Also becomes part of the generated test's name, so it must be unique and hold only letters,
  // digits and underscores.
  std::string name;
  // Empty lets get_updater succeed; otherwise the flow is expected to end right after that step.
  std::optional<UpdaterError> updater_error;
  // An error, nothing to offer (nullopt), or the offered version.
  std::variant<UpdaterError, std::optional<std::string>> check = std::optional<std::string>();
  Answer answer = Answer::No;
  std::optional<UpdaterError> install_error;
  // What is expected.
  std::vector<std::string> journal;
  std::vector<std::string> records;  // texts of app_lib error records
  // Takes effect only inside the fake download_and_install, so it means nothing in rows that never
  // get that far.
  User user = User::Waits;
  // Returned before the first chunk, unlike install_error, which comes after the install has been
  // journalled.
  std::optional<UpdaterError> download_error;
};

void PrintTo(const FlowRow& row, std::ostream* os) { *os << row.name; }

class UpdateFlow : public testing::TestWithParam<FlowRow> {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<RecordingSink>();
    // Attached at trace level so that a stray debug or info record also lands in the sink and
    // fails the comparison.
    log::attach_sink(sink_, spdlog::level::trace);
  }
  // Without this the sink would stay attached and go on collecting records from later tests.
  void TearDown() override { log::detach_sinks(); }
  std::shared_ptr<RecordingSink> sink_;
};

// Runs the steps in order and records only the failures.
TEST_P(UpdateFlow, RunsInOrder) {
  const FlowRow& row = GetParam();
  std::vector<std::string> journal;
  // Work handed to the blocking pool waits in a queue tagged with where it
  // would run, so the journal shows the thread kind; the flow itself starts
  // on a blocking worker as well.
  std::deque<std::pair<std::string, std::function<void()>>> queued;
  // The fake steps append this to their journal lines; the loop that drains the queue sets it from
  // each item's tag before running it.
  std::string running_on = "blocking";

  UpdateSteps steps;
  steps.get_updater = [&]() -> std::expected<updater::Updater, UpdaterError> {
    journal.push_back("updater@" + running_on);
    if (row.updater_error) return std::unexpected(*row.updater_error);
    // A default-constructed updater is enough, because the fake check ignores its argument.
    return updater::Updater{};
  };
  steps.check =
      [&](const updater::Updater&) -> std::expected<std::optional<updater::Update>, UpdaterError> {
    journal.push_back("check@" + running_on);
    // The variant has three outcomes: an error, an empty optional for nothing to offer, or a
    // version. The error is tested first because std::get on the optional would throw if the
    // variant held an error.
    if (auto* error = std::get_if<UpdaterError>(&row.check)) return std::unexpected(*error);
    const auto& version = std::get<std::optional<std::string>>(row.check);
    if (!version) return std::nullopt;
    updater::Update update;
    update.version = *version;
    return update;
  };
  steps.confirm = [&](std::string version) -> std::expected<bool, std::string> {
    // Journalled before the answer is chosen, so a question that cannot be asked or that throws
    // still leaves its line.
    journal.push_back("confirm " + version + "@" + running_on);
    switch (row.answer) {
      case Answer::Yes:
        return true;
      case Answer::No:
        return false;
      case Answer::CannotAsk:
        return std::unexpected(std::string("no event loop"));
      case Answer::Throws:
        // The flow has to swallow this exception: the matching row expects the journal to end at
        // the confirm line, with no record logged.
        throw std::runtime_error("cancelled");
    }
    // Not reached for the four answers above; it gives the lambda a return value on every path.
    return false;
  };
  // The window: what it shows, and the user's button.
  std::function<bool()> dismiss;
  // Detail and button are left out when absent, so a view with only a heading gives "window:
  // Installing…", while one with all three gives "window: heading | detail [button]".
  auto shown = [&](const shell::ProgressView& view) {
    journal.push_back("window: " + view.heading + (view.detail.empty() ? "" : " | " + view.detail) +
                      (view.button ? " [" + *view.button + "]" : ""));
  };
  steps.product_name = "Orvia Business Workspace";
  // Journals the first view at once, keeps the flow's dismiss callback for the simulated button,
  // and hands back a window whose two functions only journal: one for each new view, one for
  // closing.
  steps.open_window = [&](shell::ProgressView first, std::function<bool()> on_dismiss) {
    shown(first);
    dismiss = std::move(on_dismiss);
    return UpdateWindow{shown, [&] { journal.push_back("window closed"); }};
  };
  // Valid only after open_window has stored the callback, since calling an empty std::function
  // throws. A true result means the window should go away, which is what the journal line stands
  // for.
  auto user_presses_button = [&] {
    if (dismiss()) journal.push_back("window closed");
  };
  // The argument is evaluated before the push, so a view refreshed by quit_may_end_now() comes
  // first in the journal: the quitting text, then "quit waits".
  auto user_quits = [&] { journal.push_back(quit_may_end_now() ? "quit now" : "quit waits"); };
  // A download of 100 bytes in two chunks, then the install.
  steps.download_and_install =
      [&](const updater::Update& update,
          const updater::TransferHooks& hooks) -> std::expected<void, UpdaterError> {
    journal.push_back("download " + update.version + "@" + running_on);
    // No chunk has been reported yet, so the failure view follows the download line directly.
    if (row.download_error) return std::unexpected(*row.download_error);
    // The chunk hook takes the size of this chunk and the total, not a running sum: 40 and then 60
    // show as "40 of 100" and "100 of 100". Both are shown however fast they come, the first as
    // the first report and the second because it completes the total.
    hooks.on_chunk(40, 100);
    // The user acts between the two chunks and on the same thread, which makes the order in the
    // journal repeatable.
    if (row.user == User::CancelsDownload) user_presses_button();
    if (row.user == User::QuitsDownloading) user_quits();
    // The token is read again after each point where the flow may have been stopped. After a
    // cancel this return keeps the second chunk from being reported, so the journal ends with the
    // 40-byte view and the closed window.
    if (hooks.stop.stop_requested()) return std::unexpected(updater::stopped_error());
    hooks.on_chunk(60, 100);
    // Moves the window to Verifying, so it has to follow the last chunk for that view to show the
    // full 100 bytes.
    hooks.on_download_finish();
    if (hooks.stop.stop_requested()) return std::unexpected(updater::stopped_error());
    // Moves the window to Installing; from then on a quit waits for the install instead of
    // stopping it.
    hooks.before_install();
    if (hooks.stop.stop_requested()) return std::unexpected(updater::stopped_error());
    journal.push_back("install@" + running_on);
    // Comes after the install line and before its outcome, so the same quit can be tried with an
    // install that succeeds and with one that fails.
    if (row.user == User::QuitsInstalling) user_quits();
    if (row.install_error) return std::unexpected(*row.install_error);
    return {};
  };
  // Exit and restart only journal here and then return, so the test process lives on and a flow
  // that called both would show both lines.
  steps.exit = [&] { journal.push_back("exit@" + running_on); };
  steps.restart = [&] { journal.push_back("restart@" + running_on); };
  // Work is queued, not run in place, so it starts only when the loop below takes it out.
  steps.run_blocking = [&](std::function<void()> work) {
    queued.emplace_back("blocking", std::move(work));
  };

  run_update_flow(std::move(steps));
  // Runs until the queue is empty rather than over a fixed count, because work may queue more work
  // while it runs.
  while (!queued.empty()) {
    // The item is moved into locals and popped before it runs, so the callable stays alive
    // whatever the work adds to the queue.
    auto [where, work] = std::move(queued.front());
    queued.pop_front();
    running_on = where;
    work();
  }

  EXPECT_EQ(journal, row.journal);
  // However the flow ended, no update may be left registered, or a later quit would still consult
  // it.
  EXPECT_EQ(running_update(), nullptr);
  std::vector<Record> expected;
  // Each expected text becomes an error record of target "app_lib" with source "src/lib". The
  // whole list is compared, so an extra record of any level fails the row.
  for (const auto& text : row.records)
    expected.push_back({"app_lib", spdlog::level::err, "src/lib", text});
  EXPECT_EQ(sink_->records, expected);
}

// These errors are shared by the rows, whose expected records repeat the message after a prefix
// such as "update check failed: ". The request failure appears there in backticks, the I/O error
// as it stands.
const UpdaterError kNoEndpoints = UpdaterError::no_endpoints();
const UpdaterError kRefused = UpdaterError::http_client("Couldn't connect to server");
const UpdaterError k404 =
    UpdaterError::request_failed("Download request failed with status: 404 Not Found");

const UpdaterError kDiskFull = UpdaterError::io("No space left on device (os error 28)");

// The update window's lines, as the fake journals them.
const std::string kOpened =
    "window: Downloading Orvia Business Workspace 0.2.0… | 0 bytes [_Cancel]";
// The total is below 1000, so both figures are plain bytes; the opening line has no total yet and
// gives the amount alone.
const std::string kPart =
    "window: Downloading Orvia Business Workspace 0.2.0… | 40 of 100 bytes [_Cancel]";
const std::string kWhole =
    "window: Downloading Orvia Business Workspace 0.2.0… | 100 of 100 bytes [_Cancel]";
// No button in brackets: the update can no longer be cancelled once verification has begun.
const std::string kVerifying = "window: Verifying… | 100 of 100 bytes";
const std::string kInstalling = "window: Installing…";
const std::string kQuitting =
    "window: Installing… | Orvia Business Workspace will quit when the installation has finished.";

// Fixes the offered version at 0.2.0, which the journal lines passed in must match. The errors
// stay empty and the user waits, so by itself it describes a flow where each step succeeds.
FlowRow row(std::string name, Answer answer, std::vector<std::string> journal,
            std::vector<std::string> records = {}) {
  FlowRow r;
  r.name = std::move(name);
  r.check = std::optional<std::string>("0.2.0");
  r.answer = answer;
  r.journal = std::move(journal);
  r.records = std::move(records);
  return r;
}

// Sets all three fields each time, so an error argument left out clears whatever the row held
// before.
FlowRow with(FlowRow r, User user, std::optional<UpdaterError> download_error = std::nullopt,
             std::optional<UpdaterError> install_error = std::nullopt) {
  r.user = user;
  r.download_error = std::move(download_error);
  r.install_error = std::move(install_error);
  return r;
}

// Rows that must stop early still carry a Yes, and one even a version, so a flow that went on too
// far would add journal lines. The two rows that quit while installing share one journal; only the
// failing install adds a record, and it shows no failure view.
INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateFlow,
    testing::Values(
        row("yes_shows_steps_restarts", Answer::Yes,
            {"updater@blocking", "check@blocking", "confirm 0.2.0@blocking", kOpened,
             "download 0.2.0@blocking", kPart, kWhole, kVerifying, kInstalling, "install@blocking",
             "window: Restarting…", "restart@blocking"}),
        FlowRow{"no_ends_quietly",
                std::nullopt,
                std::optional<std::string>("1.4.0"),
                Answer::No,
                std::nullopt,
                {"updater@blocking", "check@blocking", "confirm 1.4.0@blocking"},
                {},
                User::Waits,
                std::nullopt},
        FlowRow{"nothing_offered_asks_nothing",
                std::nullopt,
                std::optional<std::string>(),
                Answer::Yes,
                std::nullopt,
                {"updater@blocking", "check@blocking"},
                {},
                User::Waits,
                std::nullopt},
        FlowRow{"updater_unavailable",
                kNoEndpoints,
                std::optional<std::string>("0.2.0"),
                Answer::Yes,
                std::nullopt,
                {"updater@blocking"},
                {"updater unavailable: Updater does not have any endpoints set."},
                User::Waits,
                std::nullopt},
        FlowRow{"check_failed",
                std::nullopt,
                kRefused,
                Answer::Yes,
                std::nullopt,
                {"updater@blocking", "check@blocking"},
                {"update check failed: Couldn't connect to server"},
                User::Waits,
                std::nullopt},
        with(row("download_failure_shown", Answer::Yes,
                 {"updater@blocking", "check@blocking", "confirm 0.2.0@blocking", kOpened,
                  "download 0.2.0@blocking",
                  "window: The update could not be installed. | `Download request failed with "
                  "status: 404 Not "
                  "Found` [_Close]"},
                 {"update install failed: `Download request failed with status: 404 Not Found`"}),
             User::Waits, k404),
        with(row("install_failure_shown", Answer::Yes,
                 {"updater@blocking", "check@blocking", "confirm 0.2.0@blocking", kOpened,
                  "download 0.2.0@blocking", kPart, kWhole, kVerifying, kInstalling,
                  "install@blocking",
                  "window: The update could not be installed. | No space left on device (os error "
                  "28) [_Close]"},
                 {"update install failed: No space left on device (os error 28)"}),
             User::Waits, std::nullopt, kDiskFull),
        with(row("cancel_is_like_no", Answer::Yes,
                 {"updater@blocking", "check@blocking", "confirm 0.2.0@blocking", kOpened,
                  "download 0.2.0@blocking", kPart, "window closed"}),
             User::CancelsDownload),
        with(row("quit_downloading_ends_now", Answer::Yes,
                 {"updater@blocking", "check@blocking", "confirm 0.2.0@blocking", kOpened,
                  "download 0.2.0@blocking", kPart, "quit now"}),
             User::QuitsDownloading),
        with(row("quit_installing_no_restart", Answer::Yes,
                 {"updater@blocking", "check@blocking", "confirm 0.2.0@blocking", kOpened,
                  "download 0.2.0@blocking", kPart, kWhole, kVerifying, kInstalling,
                  "install@blocking", kQuitting, "quit waits", "exit@blocking"}),
             User::QuitsInstalling),
        with(row("quit_install_fails_silently", Answer::Yes,
                 {"updater@blocking", "check@blocking", "confirm 0.2.0@blocking", kOpened,
                  "download 0.2.0@blocking", kPart, kWhole, kVerifying, kInstalling,
                  "install@blocking", kQuitting, "quit waits", "exit@blocking"},
                 {"update install failed: No space left on device (os error 28)"}),
             User::QuitsInstalling, std::nullopt, kDiskFull),
        FlowRow{"question_not_asked_dropped",
                std::nullopt,
                std::optional<std::string>("0.2.0"),
                Answer::CannotAsk,
                std::nullopt,
                {"updater@blocking", "check@blocking", "confirm 0.2.0@blocking"},
                {},
                User::Waits,
                std::nullopt},
        FlowRow{"question_failing_dropped",
                std::nullopt,
                std::optional<std::string>("0.2.0"),
                Answer::Throws,
                std::nullopt,
                {"updater@blocking", "check@blocking", "confirm 0.2.0@blocking"},
                {},
                User::Waits,
                std::nullopt}),
    test::RowName{});

TEST(UpdateQuestion, NamesTheProductAndTheOfferedVersion) {
  struct Row {
    const char* version;
    const char* text;
  };
  // The second version has a pre-release and a build part, and both must reach the text unchanged.
  for (const Row& row : {
           Row{"0.2.0", "Orvia Business Workspace 0.2.0 is available. Install and restart now?"},
           Row{"1.4.0-rc.1+build.5",
               "Orvia Business Workspace 1.4.0-rc.1+build.5 is available. Install and restart "
               "now?"},
       }) {
    EXPECT_EQ(update_question(row.version), row.text);
  }
  EXPECT_EQ(kUpdateDialogTitle, "Update available");
}

TEST(UpdateDialog, AsksYesOrNoAsAnInformationOfItsOwn) {
  const shell::MessageDialogOptions question = update_dialog("1.4.0");
  EXPECT_EQ(question.heading, "Update available");
  EXPECT_EQ(question.message,
            "Orvia Business Workspace 1.4.0 is available. Install and restart now?");
  EXPECT_EQ(question.kind, shell::DialogKind::Info);
  EXPECT_EQ(question.buttons.set(), shell::ButtonSet::YesNo);
  // Escape and the window manager's close count as No.
  EXPECT_EQ(question.buttons.cancel_answer(), shell::dialog_answer::no);
  // The question belongs to no other window.
  EXPECT_EQ(question.parent, std::nullopt);
}

}  // namespace
}  // namespace orvia::app
