#pragma once
// The notification-area icon and its menu.
//
// A menu is a plain description (entries with ids, labels and enabled states); the facility turns it into the
// desktop's own menu. Activating an entry calls the icon's menu handler with the entry's id; mouse events on
// the icon itself go to its icon handler, on desktops that report them.
//
//     auto facility = platform::tray::make_indicator_tray_facility({...});   // or a FakeTrayFacility in tests
//     platform::tray::TrayOptions options;
//     options.id = "main"; options.image = image; options.tooltip = "..."; options.menu = menu;
//     options.on_menu = [](std::string_view id) { ... };
//     auto icon = facility->create(std::move(options));   // std::expected<std::shared_ptr<TrayIcon>, std::string>
//
// Icons and facilities are used on the user-interface thread only; the handlers run there too.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/types.hpp"

namespace platform::tray {

enum class MenuEntryKind { Item, Submenu, Separator };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::Item;
  std::string id;     // items: what the menu handler receives; submenus and separators: empty
  std::string label;  // shown as written (no mnemonics, no accelerators)
  bool enabled = true;
  std::vector<MenuEntry> children;  // submenus only

  bool operator==(const MenuEntry&) const = default;

  static MenuEntry item(std::string id, std::string label, bool enabled = true) {
    return {MenuEntryKind::Item, std::move(id), std::move(label), enabled, {}};
  }
  static MenuEntry submenu(std::string label, std::vector<MenuEntry> children) {
    return {MenuEntryKind::Submenu, {}, std::move(label), true, std::move(children)};
  }
  static MenuEntry separator() { return {MenuEntryKind::Separator, {}, {}, true, {}}; }
};

struct Menu {
  std::vector<MenuEntry> entries;

  bool operator==(const Menu&) const = default;
};

enum class IconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { None, Left, Right, Middle };

// A mouse event on the icon itself. Position in screen pixels.
struct IconEvent {
  IconEventKind kind = IconEventKind::Click;
  MouseButton button = MouseButton::None;
  int x = 0;
  int y = 0;
};

using MenuHandler = std::function<void(std::string_view id)>;
using IconHandler = std::function<void(const IconEvent&)>;

struct TrayOptions {
  std::string id;  // the icon's own name within the application ("main")
  platform::shell::RgbaImage image;
  std::string tooltip;
  Menu menu;
  // Whether a left click on the icon opens the menu. Desktops that always open it ignore this.
  bool menu_on_left_click = false;
  MenuHandler on_menu;
  IconHandler on_icon;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;  // removes the icon from the notification area

  virtual const std::string& id() const = 0;
  // Replaces the whole menu; the same handler keeps serving it.
  virtual std::expected<void, std::string> set_menu(const Menu& menu) = 0;
  virtual std::expected<void, std::string> set_image(const platform::shell::RgbaImage& image) = 0;
  // Whether a notification area shows the icon now, so that a hidden window can be brought back through it.
  // Desktops without one (or a virtual display) leave the icon unseen.
  virtual bool hosted() const = 0;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Builds and shows an icon. The error is the facility's own text.
  virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayOptions options) = 0;
};

// The checks every facility makes on a description before building it: an item needs an id, no two items
// share one, a submenu has at least one entry, and an image has as many pixels as its size says.
std::expected<void, std::string> check_menu(const Menu& menu);
std::expected<void, std::string> check_image(const platform::shell::RgbaImage& image);

// The entry with this id, searching submenus too; null when there is none.
const MenuEntry* find_item(const Menu& menu, std::string_view id);

}  // namespace platform::tray
