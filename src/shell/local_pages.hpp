#pragma once
// The application's own pages and images, embedded in the program at build time, and how the local scheme
// serves them.
//
//   "/offline.html"       the page shown when the front end does not load
//   "/splash.html"        a start-up page (the launcher opens no window on it)
//   "/assets/Virere.svg"  the logo
//
// Each HTML page is served with the local pages' content security policy, in which "script-src" and
// "style-src" also admit that page's own inline script and style by their SHA-256 hash sources, and with the
// local response headers.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/application.hpp"
#include "src/shell/config.hpp"

namespace app::shell {

inline constexpr std::string_view kOfflinePagePath = "/offline.html";
inline constexpr std::string_view kSplashPagePath = "/splash.html";
inline constexpr std::string_view kLogoPath = "/assets/Virere.svg";

class LocalPages {
 public:
  explicit LocalPages(const FrontendSettings& frontend);

  // The resource at `path`, with its type and headers; nullopt for any other path.
  std::optional<platform::shell::LocalResource> find(std::string_view path) const;
  // The policy sent with the resource at `path` (empty for unknown paths).
  std::string policy_for(std::string_view path) const;

 private:
  struct Entry {
    std::span<const std::uint8_t> bytes;
    std::string mime_type;
    std::string policy;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// The CSP hash source of an inline element's text: "'sha256-" base64(SHA-256(text)) "'".
std::string csp_hash_source(std::string_view text);

// The text of every inline `<tag>` ... `</tag>` element (written without attributes) of an HTML page.
std::vector<std::string_view> inline_blocks(std::string_view html, std::string_view tag);

// The embedded files.
std::span<const std::uint8_t> offline_page();
std::span<const std::uint8_t> splash_page();
std::span<const std::uint8_t> logo_svg();
// The 256 x 256 RGBA PNG used for the window and the notification-area icon.
std::span<const std::uint8_t> icon_png();
// The logo as "data:image/svg+xml;base64,...".
std::string logo_data_url();

}  // namespace app::shell
