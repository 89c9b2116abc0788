#pragma once
// A small menu model: plain items with ids, standard items, separators and
// submenus. The shell renders it into GTK menus; what a standard item does on
// this platform is the renderer's business.
#include <string>
#include <vector>

namespace orvia::shell {

enum class StandardItem {
  CloseWindow,
  Quit,
  Undo,
  Redo,
  Separator,
  Cut,
  Copy,
  Paste,
  SelectAll,
};

struct MenuEntry {
  enum class Kind { Item, Standard, Submenu } kind = Kind::Item;
  std::string id;                                   // Item: the id handed to menu-event handlers
  std::string text;                                 // Item, Submenu
  bool enabled = true;                              // Item, Submenu
  std::string accelerator;                          // Item: empty for none
  StandardItem standard = StandardItem::Separator;  // Standard
  std::vector<MenuEntry> children;                  // Submenu

  static MenuEntry item(std::string id, std::string text, bool enabled = true,
                        std::string accelerator = {}) {
    MenuEntry e;
    e.kind = Kind::Item;
    e.id = std::move(id);
    e.text = std::move(text);
    e.enabled = enabled;
    e.accelerator = std::move(accelerator);
    return e;
  }
  static MenuEntry standard_item(StandardItem which) {
    MenuEntry e;
    e.kind = Kind::Standard;
    e.standard = which;
    return e;
  }
  static MenuEntry submenu(std::string text, bool enabled, std::vector<MenuEntry> children) {
    MenuEntry e;
    e.kind = Kind::Submenu;
    e.text = std::move(text);
    e.enabled = enabled;
    e.children = std::move(children);
    return e;
  }
};

// A menu bar (top-level entries are submenus) or a context/tray menu.
struct Menu {
  std::vector<MenuEntry> entries;
};

}  // namespace orvia::shell
