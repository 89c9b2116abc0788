// The tray menu and the menu bar as the application builds them, and which
// activations and pointer events each handler acts on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/menu.hpp"
#include "app/tray.hpp"

namespace {

using orvia::app::TrayAction;
using orvia::shell::MenuEntry;
using orvia::shell::MouseButton;
using orvia::shell::MouseButtonState;
using orvia::shell::StandardItem;
using orvia::shell::TrayEvent;

// One line per entry, so a mismatch shows the whole menu.
std::string describe(const MenuEntry& e, const std::string& indent = "") {
  // Neither branch list nor compiler default catches a new kind here, so a kind added to MenuEntry
  // needs its own case, or its entries drop out of the compared text.
  switch (e.kind) {
    case MenuEntry::Kind::Item:
      // The accelerator is written even when it is empty, so a shortcut that appears by accident
      // breaks the comparison instead of passing unseen.
      return indent + "item " + e.id + " \"" + e.text + "\" enabled=" + (e.enabled ? "1" : "0") +
             " accel=\"" + e.accelerator + "\"\n";
    case MenuEntry::Kind::Standard:
      // Standard items carry no text here, only the enum's number, so a mismatch shows as two
      // differing numbers.
      return indent + "standard " + std::to_string(static_cast<int>(e.standard)) + "\n";
    case MenuEntry::Kind::Submenu: {
      std::string out =
          indent + "submenu \"" + e.text + "\" enabled=" + (e.enabled ? "1" : "0") + "\n";
      // Children are written in stored order, two spaces deeper per level, so both a reordered
      // item and one moved into another submenu change the text.
      for (const auto& c : e.children) out += describe(c, indent + "  ");
      return out;
    }
  }
  // Reached only when kind matches none of the cases above; the entry then contributes nothing.
  return {};
}
std::string describe(const std::vector<MenuEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += describe(e);
  return out;
}
// Builds the expected line through the same describe() as the real menu, so no test has to spell
// out an enum number. The caller passes the indent of the level where the item sits, two spaces
// inside a submenu.
std::string standard(StandardItem s, const std::string& indent) {
  MenuEntry e = MenuEntry::standard_item(s);
  return describe(e, indent);
}

TEST(TrayMenu, ShowOrviaThenQuitEnabledWithoutShortcut) {
  const auto menu = orvia::app::tray_menu();
  EXPECT_EQ(describe(menu.entries),
            "item show \"Show Orvia\" enabled=1 accel=\"\"\n"
            "item quit \"Quit\" enabled=1 accel=\"\"\n");
}

TEST(MenuBar, FileEditViewWithTheirItemsInOrder) {
  const auto bar = orvia::app::menu_bar();
  // The File menu's Quit has the same id, "quit", as the tray's entry, and tray_action() maps that
  // id to TrayAction::Quit.
  const std::string expected =
      "submenu \"File\" enabled=1\n" + standard(StandardItem::CloseWindow, "  ") +
      "  item quit \"Quit\" enabled=1 accel=\"\"\n" + "submenu \"Edit\" enabled=1\n" +
      standard(StandardItem::Undo, "  ") + standard(StandardItem::Redo, "  ") +
      standard(StandardItem::Separator, "  ") + standard(StandardItem::Cut, "  ") +
      standard(StandardItem::Copy, "  ") + standard(StandardItem::Paste, "  ") +
      standard(StandardItem::SelectAll, "  ") +
      "submenu \"View\" enabled=1\n"
      "  item reload \"Reload\" enabled=1 accel=\"\"\n";
  EXPECT_EQ(describe(bar.entries), expected);
}

// Every handler sees every activation; each acts on its own ids only, by
// exact comparison.
TEST(MenuHandlers, EachActsOnlyOnItsOwnIds) {
  struct Row {
    const char* id;
    TrayAction tray;
    bool reload;
  };
  // The first three rows are the ids in use. The others are near misses in case or in leading or
  // trailing space, then the empty id and an unrelated word, and neither handler may take them.
  const Row rows[] = {
      {"show", TrayAction::ShowMain, false}, {"quit", TrayAction::Quit, false},
      {"reload", TrayAction::None, true},    {"Show", TrayAction::None, false},
      {"QUIT", TrayAction::None, false},     {"Reload", TrayAction::None, false},
      {"show ", TrayAction::None, false},    {" reload", TrayAction::None, false},
      {"", TrayAction::None, false},         {"close", TrayAction::None, false},
  };
  // Each id goes through both handlers, so a row also proves that the other handler leaves it
  // alone.
  for (const auto& row : rows) {
    EXPECT_EQ(orvia::app::tray_action(row.id), row.tray) << "id \"" << row.id << "\"";
    EXPECT_EQ(orvia::app::is_reload(row.id), row.reload) << "id \"" << row.id << "\"";
  }
}

TEST(TrayClick, OnlyThePrimaryButtonReleaseBringsTheWindowBack) {
  struct Row {
    const char* name;
    TrayEvent::Kind kind;
    MouseButton button;
    MouseButtonState state;
    bool back;
  };
  // The double click, enter, move and leave rows keep the left button and the Up state of the
  // accepted row, so only their kind can be what rejects them.
  const Row rows[] = {
      {"left click up", TrayEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up, true},
      {"left click down", TrayEvent::Kind::Click, MouseButton::Left, MouseButtonState::Down, false},
      {"right click up", TrayEvent::Kind::Click, MouseButton::Right, MouseButtonState::Up, false},
      {"middle click up", TrayEvent::Kind::Click, MouseButton::Middle, MouseButtonState::Up, false},
      {"left double click", TrayEvent::Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up,
       false},
      {"enter", TrayEvent::Kind::Enter, MouseButton::Left, MouseButtonState::Up, false},
      {"move", TrayEvent::Kind::Move, MouseButton::Left, MouseButtonState::Up, false},
      {"leave", TrayEvent::Kind::Leave, MouseButton::Left, MouseButtonState::Up, false},
  };
  for (const auto& row : rows) {
    TrayEvent event;
    event.kind = row.kind;
    event.button = row.button;
    event.button_state = row.state;
    EXPECT_EQ(orvia::app::brings_window_back(event), row.back) << row.name;
  }
}

}  // namespace
