/*
 * Builds the JavaScript text that gives pages the front end's address and the brand values, and
 * puts the embedded icon on the main window and the tray. The script builders only return text;
 * running it is up to the caller. Their text values go through json_string, so a quote or
 * backslash in a value cannot end its literal early.
 */
#include "src/icons/icons.hpp"

#include <spdlog/spdlog.h>

#include "core/json/json.hpp"
#include "platform/shell/image.hpp"
#include "platform/shell/ui_queue.hpp"
#include "src/shell/config.hpp"
#include "src/shell/local_pages.hpp"
#include "src/splash/splash.hpp"

namespace app::icons {

namespace {

// A JSON string, or "" when the text cannot be written as one.
std::string json_string(std::string_view text) {
  // dump() throws on text that is not UTF-8, and the empty literal keeps the surrounding script
  // valid. The result already carries its quotes, so callers add none.
  try {
    return core::json::Json(std::string(text)).dump();
  } catch (const std::exception&) {
    return "\"\"";
  }
}

std::string_view capitalised(Theme theme) { return theme == Theme::Light ? "Light" : "Dark"; }

}  // namespace

std::string build_frontend_url_script(std::string_view url, bool requires_token) {
  return "window.__VEXIL_FRONTEND_URL__ = " + json_string(url) +
         "; window.__CORV_FRONT_REQUIRES_TOKEN__ = " + (requires_token ? "true" : "false") + ";";
}

std::string build_brand_script(std::string_view logo_data_url, std::optional<std::string_view> wordmark) {
  // In a browser, location.protocol includes the trailing colon, so one is added to the scheme for
  // the comparison to match.
  const std::string protocol = json_string(std::string(shell::kLocalScheme) + ":");
  const std::string host = json_string(shell::kLocalHost);
  return "if (window.location.protocol === " + protocol + " || window.location.hostname === " + host +
         ") { window.__CORV_BRAND__ = {productName: " + json_string(shell::kProductName) +
         ", logo: " + json_string(logo_data_url) + ", wordmark: " + json_string(wordmark.value_or("")) +
         ", background: " + json_string(kBrandBackground) + ", accent: " + json_string(kBrandAccent) +
         ", foreground: " + json_string(kBrandForeground) + "}; }";
}

Theme main_window_theme(AppHandle& app) {
  auto main = app.get_window(splash::kMainWindow);
  if (!main) return Theme::Dark;
  return main->theme().value_or(Theme::Dark);
}

void apply_theme_icons(AppHandle& app, Theme theme, const TrayIconSetter& set_tray_icon) {
  CORV_DCHECK_ON_UI_THREAD();
  // The image is the same for both themes; `theme` only appears in the log texts. A decoding
  // failure returns before either icon is touched.
  auto image = platform::shell::decode_image(shell::icon_png());
  if (!image) {
    spdlog::warn("logo du theme {} non decodable : {}", capitalised(theme), image.error());
    return;
  }
  if (auto main = app.get_window(splash::kMainWindow)) {
    // A failure here is only logged, so the tray still gets its icon.
    if (auto set = main->set_icon(*image); !set) {
      spdlog::warn("icone de la fenetre principale non appliquee : {}", set.error().message);
    }
  }
  if (set_tray_icon) {
    // The outer optional is empty while there is no tray icon, which passes silently; only a real
    // attempt that failed is logged.
    if (auto set = set_tray_icon(*image); set && !*set) {
      spdlog::warn("icone du tray non appliquee : {}", set->error());
    }
  }
  spdlog::info("icones appliquees pour le theme {}", platform::shell::theme_name(theme));
}

}  // namespace app::icons
