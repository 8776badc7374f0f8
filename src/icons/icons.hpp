#pragma once
// The main window's two start-up scripts and the window and tray icons.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/dispatch/handles.hpp"

namespace app::icons {

// Brand colours handed to the launcher's own pages (hue, saturation, lightness, as CSS values without the
// function name).
inline constexpr std::string_view kBrandBackground = "225 9% 9%";
inline constexpr std::string_view kBrandAccent = "0 0% 93%";
inline constexpr std::string_view kBrandForeground = "0 0% 93%";

// "window.__VEXIL_FRONTEND_URL__ = <url as a JSON string>; window.__CORV_FRONT_REQUIRES_TOKEN__ = <flag>;".
// A URL that cannot be written as JSON (not UTF-8) becomes "". The flag says whether the front end is
// reached through the front gate's access token.
std::string build_frontend_url_script(std::string_view url, bool requires_token = true);

// Sets window.__CORV_BRAND__ = {productName, logo, wordmark, background, accent, foreground} on the
// launcher's own local pages only (the local scheme, or the local pages' host); does nothing elsewhere.
std::string build_brand_script(std::string_view logo_data_url, std::optional<std::string_view> wordmark);

// The theme of the window "main"; dark when there is none or its theme cannot be read.
Theme main_window_theme(AppHandle& app);

// Sets the notification-area icon's image. Returns nullopt when there is no icon yet, else the outcome.
using TrayIconSetter = std::function<std::optional<std::expected<void, std::string>>(const RgbaImage&)>;

// Decodes the embedded icon and applies it to the main window and to the tray icon (when `set_tray_icon`
// is given), then logs "icones appliquees pour le theme <dark|light>". Failures are warnings. UI thread.
void apply_theme_icons(AppHandle& app, Theme theme, const TrayIconSetter& set_tray_icon = {});

}  // namespace app::icons
