// The keys and buttons that move a window back and forward, and the ones
// that must stay the page's or the desktop's.
#include "shell/history_input.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>

#include "unit/support/row_name.hpp"

namespace orvia::shell {
namespace {

using test::RowName;

struct KeyRow {
  const char* name;
  std::uint32_t key;
  HeldModifiers held;
  std::optional<HistoryStep> step;
};
void PrintTo(const KeyRow& row, std::ostream* os) { *os << row.name; }

class HistoryKeys : public testing::TestWithParam<KeyRow> {};

TEST_P(HistoryKeys, Step) {
  EXPECT_EQ(history_step_for_key(GetParam().key, GetParam().held), GetParam().step);
}

constexpr HeldModifiers kNone{};
constexpr HeldModifiers kAlt{.alt = true};
constexpr std::uint32_t kLetterB = 0x62;

INSTANTIATE_TEST_SUITE_P(
    Rows, HistoryKeys,
    testing::Values(
        KeyRow{"AltLeft", keysym::left, kAlt, HistoryStep::Back},
        KeyRow{"AltRight", keysym::right, kAlt, HistoryStep::Forward},
        KeyRow{"AltKeypadLeft", keysym::keypad_left, kAlt, HistoryStep::Back},
        KeyRow{"AltKeypadRight", keysym::keypad_right, kAlt, HistoryStep::Forward},
        KeyRow{"BackKey", keysym::back, kNone, HistoryStep::Back},
        KeyRow{"ForwardKey", keysym::forward, kNone, HistoryStep::Forward},
        // The page's: plain arrows move the caret or scroll, Shift+Alt and
        // Alt with another key are shortcuts of their own.
        KeyRow{"PlainLeft", keysym::left, kNone, std::nullopt},
        KeyRow{"PlainRight", keysym::right, kNone, std::nullopt},
        KeyRow{"ShiftAltLeft", keysym::left, {.shift = true, .alt = true}, std::nullopt},
        KeyRow{"AltLetter", kLetterB, kAlt, std::nullopt},
        KeyRow{"ControlLeft", keysym::left, {.control = true}, std::nullopt},
        // The desktop's: it switches workspaces and tiles windows with these.
        KeyRow{"ControlAltLeft", keysym::left, {.control = true, .alt = true}, std::nullopt},
        KeyRow{"SuperAltRight", keysym::right, {.alt = true, .super = true}, std::nullopt},
        KeyRow{"ShiftBackKey", keysym::back, {.shift = true}, std::nullopt}),
    RowName{});

TEST(HistoryButtons, BackAndForwardButtonsOnly) {
  EXPECT_EQ(history_step_for_button(8), HistoryStep::Back);
  EXPECT_EQ(history_step_for_button(9), HistoryStep::Forward);
  for (unsigned button : {0U, 1U, 2U, 3U, 4U, 5U, 6U, 7U, 10U}) {
    EXPECT_EQ(history_step_for_button(button), std::nullopt) << "button " << button;
  }
}

}  // namespace
}  // namespace orvia::shell
