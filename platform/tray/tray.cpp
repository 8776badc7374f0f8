/*
 * Validates menus and images and looks items up by id, for the facilities to share. Menus are
 * trees, so both the check and the search walk them depth first, in order; the check stops at the
 * first broken rule and returns its text.
 */
#include "platform/tray/tray.hpp"

#include <set>

namespace platform::tray {

namespace {

std::expected<void, std::string> check_entries(const std::vector<MenuEntry>& entries, std::set<std::string>& ids) {
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case MenuEntryKind::Item:
        if (entry.id.empty()) return std::unexpected("the menu item \"" + entry.label + "\" has no id");
        // The set is shared by the whole recursion, so an id "quit" at the top level clashes with
        // a "quit" inside a submenu.
        if (!ids.insert(entry.id).second) return std::unexpected("two menu items share the id \"" + entry.id + "\"");
        break;
      case MenuEntryKind::Submenu:
        if (entry.children.empty()) return std::unexpected("the submenu \"" + entry.label + "\" is empty");
        if (auto checked = check_entries(entry.children, ids); !checked) return checked;
        break;
      case MenuEntryKind::Separator:
        break;
    }
  }
  return {};
}

const MenuEntry* find_in(const std::vector<MenuEntry>& entries, std::string_view id) {
  for (const auto& entry : entries) {
    if (entry.kind == MenuEntryKind::Item && entry.id == id) return &entry;
    if (entry.kind == MenuEntryKind::Submenu) {
      if (const auto* found = find_in(entry.children, id)) return found;
    }
  }
  return nullptr;
}

}  // namespace

std::expected<void, std::string> check_menu(const Menu& menu) {
  std::set<std::string> ids;
  return check_entries(menu.entries, ids);
}

std::expected<void, std::string> check_image(const platform::shell::RgbaImage& image) {
  const auto expected_size = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
  // The sizes are widened before multiplying, so the product is not computed in int; a 16x16 image
  // needs 1024 bytes. Negative sizes wrap in that product but are refused here before it is
  // compared.
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != expected_size) {
    return std::unexpected(std::string("the tray image's pixels do not match its size"));
  }
  return {};
}

const MenuEntry* find_item(const Menu& menu, std::string_view id) { return find_in(menu.entries, id); }

}  // namespace platform::tray
