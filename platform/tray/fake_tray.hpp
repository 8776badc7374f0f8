#pragma once
// A tray facility for tests: keeps what it was given, lets a test activate menu entries and raise icon events
// the way a desktop would, and can be told to fail.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray/tray.hpp"

namespace platform::tray {

class FakeTrayIcon final : public TrayIcon {
 public:
  explicit FakeTrayIcon(TrayOptions options);
  ~FakeTrayIcon() override;

  const std::string& id() const override { return options_.id; }
  std::expected<void, std::string> set_menu(const Menu& menu) override;
  std::expected<void, std::string> set_image(const platform::shell::RgbaImage& image) override;
  bool hosted() const override { return hosted_now; }

  // Whether a notification area shows the icon (a virtual display has none).
  bool hosted_now = false;

  // The user picks an entry: runs the menu handler with its id. Like a real menu, only an enabled item that
  // is in the current menu can be picked; returns whether the handler ran.
  bool activate(std::string_view id);
  // The desktop reports a mouse event on the icon.
  void raise(const IconEvent& event);

  const TrayOptions& options() const { return options_; }
  const Menu& menu() const { return options_.menu; }
  const platform::shell::RgbaImage& image() const { return options_.image; }
  int menu_changes() const { return menu_changes_; }

  // When set, the next set_menu / set_image calls fail with this text.
  std::optional<std::string> fail_set_menu;
  std::optional<std::string> fail_set_image;

 private:
  TrayOptions options_;
  int menu_changes_ = 0;
};

class FakeTrayFacility final : public TrayFacility {
 public:
  std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayOptions options) override;

  // The icons made so far, oldest first (kept alive by the fake too).
  const std::vector<std::shared_ptr<FakeTrayIcon>>& icons() const { return icons_; }
  // The newest icon; null when none was made.
  std::shared_ptr<FakeTrayIcon> last() const { return icons_.empty() ? nullptr : icons_.back(); }

  // When set, create() fails with this text.
  std::optional<std::string> fail_create;
  // Whether the icons it makes start out shown by a notification area.
  bool hosted = false;

 private:
  std::vector<std::shared_ptr<FakeTrayIcon>> icons_;
};

}  // namespace platform::tray
