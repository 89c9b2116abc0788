#pragma once
// The keys and mouse buttons that move a window through its history, as in
// every browser: Alt+Left and Alt+Right, the keyboard's own Back and Forward
// keys, and the mouse's back and forward buttons. Any other modifier held
// with them leaves the press to the page (and Ctrl+Alt+arrows to the
// desktop, which switches workspaces with them).
//
// Pure C++: keys are X keysyms (GDK's key values are the same numbers).
#include <cstdint>
#include <optional>

namespace orvia::shell {

enum class HistoryStep { Back, Forward };

namespace keysym {
inline constexpr std::uint32_t left = 0xff51;
inline constexpr std::uint32_t right = 0xff53;
inline constexpr std::uint32_t keypad_left = 0xff96;
inline constexpr std::uint32_t keypad_right = 0xff98;
inline constexpr std::uint32_t back = 0x1008ff26;     // XF86Back
inline constexpr std::uint32_t forward = 0x1008ff27;  // XF86Forward
}  // namespace keysym

// The modifiers held with a key, of those that make a different shortcut
// (lock keys do not).
struct HeldModifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;  // Super or Hyper
};

inline std::optional<HistoryStep> history_step_for_key(std::uint32_t key, HeldModifiers held) {
  if (held.shift || held.control || held.super) return std::nullopt;
  if (held.alt) {
    if (key == keysym::left || key == keysym::keypad_left) return HistoryStep::Back;
    if (key == keysym::right || key == keysym::keypad_right) return HistoryStep::Forward;
    return std::nullopt;
  }
  if (key == keysym::back) return HistoryStep::Back;
  if (key == keysym::forward) return HistoryStep::Forward;
  return std::nullopt;
}

// Mouse buttons as numbered by X and GDK: 8 is back, 9 forward.
inline std::optional<HistoryStep> history_step_for_button(unsigned button) {
  if (button == 8) return HistoryStep::Back;
  if (button == 9) return HistoryStep::Forward;
  return std::nullopt;
}

}  // namespace orvia::shell
