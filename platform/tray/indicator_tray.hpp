#pragma once
// The notification-area icon on Linux desktops: an Ayatana AppIndicator (StatusNotifierItem) with a GTK menu.
//
// What this kind of icon cannot do, compared with the TrayIcon description:
//  - there is no tooltip: the tooltip text becomes the indicator's title, which some desktops show or read
//    aloud instead;
//  - the icon reports no mouse events: the icon handler is never called, and the desktop decides what a
//    click does (most open the menu on any click, so `menu_on_left_click` cannot be honoured). Whatever a
//    click on the icon was meant to do must also be reachable from the menu;
//  - the image is handed over as a file: each image is written as a PNG into `icon_dir` and named through
//    the indicator's icon theme path;
//  - it is shown only by a notification area that speaks the StatusNotifierItem protocol: `hosted()` tells
//    whether one has taken the icon (an area of the older XEmbed kind is not counted).
// GTK must have been initialised on the calling thread (the shell's Application does it).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tray/tray.hpp"

namespace platform::tray {

struct IndicatorOptions {
  // Names the indicator on the session bus together with the icon's id ("<application_id>-<id>").
  std::string application_id;
  // A folder only the user can enter, for the icon images (created with mode 0700 when missing);
  // $XDG_RUNTIME_DIR/<application id> is a good place.
  std::filesystem::path icon_dir;
};

std::shared_ptr<TrayFacility> make_indicator_tray_facility(IndicatorOptions options);

// Reading back what an indicator icon built, for tests: the menu as the native widgets hold it, picking an
// item of it as a user would, and the image file the indicator names. Nullopt / false / empty for an icon
// of another facility.
std::optional<Menu> indicator_native_menu(TrayIcon& icon);
bool indicator_activate(TrayIcon& icon, std::string_view id);
std::filesystem::path indicator_image_file(TrayIcon& icon);
std::string indicator_title(TrayIcon& icon);

}  // namespace platform::tray
