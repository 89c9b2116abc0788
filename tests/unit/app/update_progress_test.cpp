// The update window's texts and the one state the update task and the GUI
// thread share: sizes as the user reads them, how often the window is
// refreshed, and which of Cancel, Quit and the task's next step wins.
#include "app/update_progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/row_name.hpp"

namespace orvia::app {
namespace {

using namespace std::chrono_literals;
using Bar = shell::ProgressView::Bar;

TEST(TransferText, WritesSizesInTheTotalsUnitWithOneDecimal) {
  struct Row {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    const char* text;
  };
  for (const Row& row : {
           Row{12'300'000, 85'000'000, "12.3 of 85.0 MB"},
           Row{0, 85'000'000, "0.0 of 85.0 MB"},
           Row{85'000'000, 85'000'000, "85.0 of 85.0 MB"},
           // Rounded, not cut: 12.35 MB reads 12.3 or 12.4, never 12.
           Row{12'349'999, 85'000'000, "12.3 of 85.0 MB"},
           Row{12'350'001, 85'000'000, "12.4 of 85.0 MB"},
           // The unit follows the total, so the two figures compare at a glance.
           Row{999'949'999, 999'999'999, "999.9 of 1000.0 MB"},
           Row{300'000'000, 2'000'000'000, "0.3 of 2.0 GB"},
           Row{512'000, 900'000, "512.0 of 900.0 kB"},
           Row{10, 900, "10 of 900 bytes"},
           // No length announced: the amount alone, in its own unit.
           Row{12'300'000, std::nullopt, "12.3 MB"},
           Row{1'500, std::nullopt, "1.5 kB"},
           Row{0, std::nullopt, "0 bytes"},
           // A server that sends more than it announced.
           Row{90'000'000, 85'000'000, "90.0 of 85.0 MB"},
       }) {
    EXPECT_EQ(transfer_text(row.received, row.total), row.text) << row.received;
  }
}

// Lets the first through, then one per interval, and always the total.
TEST(ProgressThrottle, FirstThenOnePerIntervalAndTheTotal) {
  ProgressThrottle throttle(250ms);
  const auto t0 = ProgressThrottle::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t received;
    bool due;
  };
  const std::optional<std::uint64_t> total = 1000;
  for (const Step& step : {
           Step{0ms, 10, true},      // the first report
           Step{1ms, 20, false},     // a burst of chunks shows once
           Step{249ms, 300, false},  // still within the interval
           Step{250ms, 400, true},   // one interval after the last shown
           Step{260ms, 500, false},
           Step{270ms, 1000, true},   // the total is never held back
           Step{280ms, 1000, false},  // and shown once
           Step{600ms, 1000, true},
       }) {
    EXPECT_EQ(throttle.due(t0 + step.at, step.received, total), step.due)
        << step.at.count() << " ms";
  }
}

TEST(ProgressThrottle, ManyFastChunksGiveAFewRefreshesASecond) {
  ProgressThrottle throttle(250ms);
  const auto t0 = ProgressThrottle::Clock::time_point{} + 1h;
  int shown = 0;
  // 100 MB in 16 KiB chunks over two seconds, with no length announced.
  const int chunks = 6400;
  for (int i = 0; i < chunks; ++i) {
    const auto at = t0 + std::chrono::microseconds(i * 2'000'000LL / chunks);
    if (throttle.due(at, std::uint64_t(i) * 16384, std::nullopt)) ++shown;
  }
  EXPECT_EQ(shown, 8);
}

UpdateProgress progress(std::chrono::milliseconds interval = 250ms) {
  return UpdateProgress("Orvia Business Workspace", "0.2.0", interval);
}

TEST(UpdateProgressView, ShowsEachStepAsTheUserReadsIt) {
  UpdateProgress p("Orvia Business Workspace", "0.2.0");
  shell::ProgressView v = p.view();
  EXPECT_EQ(v.heading, "Downloading Orvia Business Workspace 0.2.0…");
  EXPECT_EQ(v.bar, Bar::Pulse);  // nothing known yet
  EXPECT_EQ(v.detail, "0 bytes");
  EXPECT_EQ(v.button, "_Cancel");
  EXPECT_TRUE(v.dismissable);

  p.add_chunk(12'300'000, 85'000'000);
  v = p.view();
  EXPECT_EQ(v.bar, Bar::Fraction);
  EXPECT_NEAR(v.fraction, 12.3 / 85.0, 1e-9);
  EXPECT_EQ(v.detail, "12.3 of 85.0 MB");

  p.add_chunk(72'700'000, 85'000'000);
  ASSERT_TRUE(p.advance(UpdateStage::Verifying));
  v = p.view();
  EXPECT_EQ(v.heading, "Verifying…");
  EXPECT_EQ(v.bar, Bar::Pulse);
  EXPECT_EQ(v.detail, "85.0 of 85.0 MB");
  EXPECT_EQ(v.button, std::nullopt);
  EXPECT_FALSE(v.dismissable);

  ASSERT_TRUE(p.advance(UpdateStage::Installing));
  v = p.view();
  EXPECT_EQ(v.heading, "Installing…");
  EXPECT_EQ(v.button, std::nullopt);  // the rights prompt is the last chance to say no
  EXPECT_FALSE(v.dismissable);

  ASSERT_TRUE(p.advance(UpdateStage::Restarting));
  EXPECT_EQ(p.view().heading, "Restarting…");
}

TEST(UpdateProgressView, AFailureShowsItsTextAndClose) {
  UpdateProgress p = progress();
  p.add_chunk(100, std::nullopt);
  EXPECT_EQ(p.view().bar, Bar::Pulse);  // no length: the bar pulses
  EXPECT_EQ(p.view().detail, "100 bytes");
  ASSERT_TRUE(p.fail("error reading response body for url (https://***@mirror.example/f): cut"));
  const shell::ProgressView v = p.view();
  EXPECT_EQ(v.heading, "The update could not be installed.");
  EXPECT_EQ(v.detail, "error reading response body for url (https://***@mirror.example/f): cut");
  EXPECT_EQ(v.bar, Bar::Hidden);
  EXPECT_EQ(v.button, "_Close");
  EXPECT_TRUE(v.dismissable);
  EXPECT_EQ(p.dismiss(), Dismissal::Closed);
}

// What the user does, at which stage, and what follows.
struct ChoiceRow {
  std::string name;
  int steps_done;  // 0 downloading, 1 verifying, 2 installing, 3 restarting, -1 failed
  enum { Dismiss, Quit } choice;
  // Expected:
  std::optional<Dismissal> dismissal;  // Dismiss
  std::optional<bool> quit_now;        // Quit
  bool stopped;                        // the transfer's stop token fired
  bool next_step_allowed;              // the task's following advance()
};

void PrintTo(const ChoiceRow& row, std::ostream* os) { *os << row.name; }

class UpdateChoices : public testing::TestWithParam<ChoiceRow> {};

// Each choice decides what the task may do next.
TEST_P(UpdateChoices, DecideNext) {
  const ChoiceRow& row = GetParam();
  UpdateProgress p = progress();
  const UpdateStage order[] = {UpdateStage::Verifying, UpdateStage::Installing,
                               UpdateStage::Restarting};
  if (row.steps_done < 0) {
    ASSERT_TRUE(p.fail("boom"));
  }
  for (int i = 0; i < row.steps_done; ++i) ASSERT_TRUE(p.advance(order[i]));

  if (row.choice == ChoiceRow::Dismiss) {
    EXPECT_EQ(p.dismiss(), row.dismissal);
  } else {
    EXPECT_EQ(p.quit(), row.quit_now);
  }
  EXPECT_EQ(p.stop_token().stop_requested(), row.stopped);
  if (row.steps_done >= 0 && row.steps_done < 3) {
    EXPECT_EQ(p.advance(order[row.steps_done]), row.next_step_allowed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateChoices,
    testing::Values(
        ChoiceRow{"cancel_downloading_stops",
                  0,
                  ChoiceRow::Dismiss,
                  Dismissal::Cancelled,
                  {},
                  true,
                  false},
        ChoiceRow{
            "no_cancel_verifying", 1, ChoiceRow::Dismiss, Dismissal::Ignored, {}, false, true},
        ChoiceRow{
            "no_cancel_installing", 2, ChoiceRow::Dismiss, Dismissal::Ignored, {}, false, true},
        ChoiceRow{
            "close_after_failure", -1, ChoiceRow::Dismiss, Dismissal::Closed, {}, false, false},
        ChoiceRow{"quit_downloading_cancels", 0, ChoiceRow::Quit, {}, true, true, false},
        ChoiceRow{"quit_verifying_no_install", 1, ChoiceRow::Quit, {}, true, true, false},
        // The install goes on; the program ends after it instead of restarting.
        ChoiceRow{"quit_installing_waits", 2, ChoiceRow::Quit, {}, false, false, false},
        ChoiceRow{"quit_failed_ends_at_once", -1, ChoiceRow::Quit, {}, true, false, false}),
    test::RowName{});

// Quitting while installing ends the program instead of showing a failure.
TEST(UpdateProgress, QuitWhileInstallingEndsWithoutFailure) {
  UpdateProgress p = progress();
  ASSERT_TRUE(p.advance(UpdateStage::Verifying));
  ASSERT_TRUE(p.advance(UpdateStage::Installing));
  EXPECT_FALSE(p.quit());
  EXPECT_EQ(p.view().detail,
            "Orvia Business Workspace will quit when the installation has finished.");
  EXPECT_FALSE(p.fail("dpkg failed"));
}

TEST(UpdateProgress, ACancelledDownloadIsNotReportedAsAFailure) {
  UpdateProgress p = progress();
  EXPECT_EQ(p.dismiss(), Dismissal::Cancelled);
  EXPECT_FALSE(p.fail("transfer stopped by the caller"));
  EXPECT_EQ(p.stage(), UpdateStage::Cancelled);
}

TEST(UpdateProgress, OnlyDownloadProgressAsksForARefresh) {
  UpdateProgress p = progress(0ms);
  EXPECT_TRUE(p.add_chunk(10, 100));
  ASSERT_TRUE(p.advance(UpdateStage::Verifying));
  EXPECT_FALSE(p.add_chunk(10, 100));
}

// Cancel on the GUI thread against the last byte on the task's thread:
// exactly one wins, whatever the timing.
TEST(UpdateProgress, CancelAndTheEndOfTheDownloadNeverBothWin) {
  for (int round = 0; round < 200; ++round) {
    UpdateProgress p = progress();
    bool verified = false;
    Dismissal dismissal{};
    std::thread task([&] { verified = p.advance(UpdateStage::Verifying); });
    std::thread gui([&] { dismissal = p.dismiss(); });
    task.join();
    gui.join();
    EXPECT_NE(verified, dismissal == Dismissal::Cancelled) << "round " << round;
    EXPECT_EQ(p.stop_token().stop_requested(), dismissal == Dismissal::Cancelled);
  }
}

}  // namespace
}  // namespace orvia::app
