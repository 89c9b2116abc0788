// Renders the menu model into GTK widgets.
//
// Standard items: on this platform only the separator and the four clipboard
// items are rendered; undo, redo, close-window and quit are left out. The
// clipboard items show their mnemonic and a shortcut hint, but bind no key and
// do nothing when chosen: the web view handles Ctrl+X/C/V/A in the page itself.
#include <gtk/gtk.h>

#include <optional>

#include "shell/gtk/internal.hpp"

namespace orvia::shell::gtk {
namespace {

struct StandardLook {
  const char* text;  // '&' marks the mnemonic
  guint key;
};

std::optional<StandardLook> standard_look(StandardItem item) {
  switch (item) {
    case StandardItem::Cut:
      return StandardLook{"Cu&t", GDK_KEY_x};
    case StandardItem::Copy:
      return StandardLook{"&Copy", GDK_KEY_c};
    case StandardItem::Paste:
      return StandardLook{"&Paste", GDK_KEY_v};
    case StandardItem::SelectAll:
      return StandardLook{"Select &All", GDK_KEY_a};
    default:
      return std::nullopt;
  }
}

// "Cu&t" -> "Cu_t"; a literal '_' is doubled so GTK shows it.
std::string to_gtk_mnemonic(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out.push_back('&');
        ++i;
      } else {
        out.push_back('_');
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A menu item whose label shows a shortcut hint without binding the key.
GtkWidget* item_with_hint(const std::string& text, guint key, GdkModifierType mods) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(to_gtk_mnemonic(text).c_str());
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (GTK_IS_ACCEL_LABEL(label) && key != 0) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
  return item;
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const auto* on_item = static_cast<const ItemActivated*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvia-menu-id"));
  if (id != nullptr && *on_item) (*on_item)(id);
}

void free_callback(gpointer data, GClosure*) { delete static_cast<ItemActivated*>(data); }

void append_entries(GtkWidget* shell, const std::vector<MenuEntry>& entries,
                    const ItemActivated& on_item);

GtkWidget* render_entry(const MenuEntry& entry, const ItemActivated& on_item) {
  switch (entry.kind) {
    case MenuEntry::Kind::Standard: {
      if (entry.standard == StandardItem::Separator) return gtk_separator_menu_item_new();
      auto look = standard_look(entry.standard);
      if (!look) return nullptr;  // not rendered on this platform
      return item_with_hint(look->text, look->key, GDK_CONTROL_MASK);
    }
    case MenuEntry::Kind::Item: {
      guint key = 0;
      GdkModifierType mods = static_cast<GdkModifierType>(0);
      if (!entry.accelerator.empty()) gtk_accelerator_parse(entry.accelerator.c_str(), &key, &mods);
      GtkWidget* item = item_with_hint(entry.text, key, mods);
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      g_object_set_data_full(G_OBJECT(item), "orvia-menu-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                            new ItemActivated(on_item), free_callback,
                            static_cast<GConnectFlags>(0));
      return item;
    }
    case MenuEntry::Kind::Submenu: {
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(to_gtk_mnemonic(entry.text).c_str());
      GtkWidget* submenu = gtk_menu_new();
      append_entries(submenu, entry.children, on_item);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      return item;
    }
  }
  return nullptr;
}

void append_entries(GtkWidget* shell, const std::vector<MenuEntry>& entries,
                    const ItemActivated& on_item) {
  for (const auto& entry : entries) {
    if (GtkWidget* w = render_entry(entry, on_item))
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
  }
}

}  // namespace

GtkWidget* build_menu_bar(const Menu& menu, const ItemActivated& on_item) {
  GtkWidget* bar = gtk_menu_bar_new();
  append_entries(bar, menu.entries, on_item);
  return bar;
}

GtkWidget* build_menu(const Menu& menu, const ItemActivated& on_item) {
  GtkWidget* m = gtk_menu_new();
  append_entries(m, menu.entries, on_item);
  return m;
}

glib::Object<GdkPixbuf> pixbuf_from_icon(const config::Icon& icon) {
  // The bytes are constants of the program, so the pixbuf may refer to them.
  return glib::Object<GdkPixbuf>(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
}

}  // namespace orvia::shell::gtk
