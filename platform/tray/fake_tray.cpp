/*
 * Stands in for a desktop by keeping state in memory: an icon holds its TrayOptions, and a
 * successful set_menu or set_image overwrites the matching part, so activate and the getters work
 * on the latest description. A preset failure text is tested before the shared check_menu and
 * check_image, and either kind of error leaves the stored state as it was.
 */
#include "platform/tray/fake_tray.hpp"

namespace platform::tray {

FakeTrayIcon::FakeTrayIcon(TrayOptions options) : options_(std::move(options)) {}

FakeTrayIcon::~FakeTrayIcon() = default;

std::expected<void, std::string> FakeTrayIcon::set_menu(const Menu& menu) {
  if (fail_set_menu) return std::unexpected(*fail_set_menu);
  if (auto checked = check_menu(menu); !checked) return checked;
  options_.menu = menu;
  ++menu_changes_;
  return {};
}

std::expected<void, std::string> FakeTrayIcon::set_image(const platform::shell::RgbaImage& image) {
  if (fail_set_image) return std::unexpected(*fail_set_image);
  if (auto checked = check_image(image); !checked) return checked;
  options_.image = image;
  return {};
}

bool FakeTrayIcon::activate(std::string_view id) {
  const MenuEntry* entry = find_item(options_.menu, id);
  if (entry == nullptr || !entry->enabled || !options_.on_menu) return false;
  // The handler may replace the menu; hand it a copy of the id.
  const std::string picked(id);
  options_.on_menu(picked);
  return true;
}

void FakeTrayIcon::raise(const IconEvent& event) {
  if (options_.on_icon) options_.on_icon(event);
}

std::expected<std::shared_ptr<TrayIcon>, std::string> FakeTrayFacility::create(TrayOptions options) {
  if (fail_create) return std::unexpected(*fail_create);
  if (auto checked = check_menu(options.menu); !checked) return std::unexpected(checked.error());
  if (auto checked = check_image(options.image); !checked) return std::unexpected(checked.error());
  auto icon = std::make_shared<FakeTrayIcon>(std::move(options));
  // Copied once at creation: changing the facility's flag later does not touch icons already made.
  icon->hosted_now = hosted;
  icons_.push_back(icon);
  return icon;
}

}  // namespace platform::tray
