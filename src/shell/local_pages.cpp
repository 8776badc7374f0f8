/*
 * Serves the embedded pages and the logo from a table filled once, in the constructor. For each
 * HTML page the inline scripts and styles are cut out, hashed and written into that page's policy,
 * so the hashes follow the embedded bytes without being kept by hand. Lookups then pair the stored
 * bytes with the policy and the common headers.
 */
#include "src/shell/local_pages.hpp"

#include <cstddef>

#include "core/crypto/crypto.hpp"

namespace app::shell::embedded {
// Declared without a bound, so sizeof cannot give the length here; each array comes with its own
// size constant.
extern const unsigned char offline_html[];
extern const std::size_t offline_html_size;
extern const unsigned char splash_html[];
extern const std::size_t splash_html_size;
extern const unsigned char virere_svg[];
extern const std::size_t virere_svg_size;
extern const unsigned char icon_png[];
extern const std::size_t icon_png_size;
}  // namespace app::shell::embedded

namespace app::shell {

namespace {

// A view, not a copy: it stays valid because the embedded arrays live as long as the program.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::string> hash_sources(std::string_view html, std::string_view tag) {
  std::vector<std::string> out;
  for (const auto block : inline_blocks(html, tag)) out.push_back(csp_hash_source(block));
  return out;
}

}  // namespace

std::span<const std::uint8_t> offline_page() { return {embedded::offline_html, embedded::offline_html_size}; }
std::span<const std::uint8_t> splash_page() { return {embedded::splash_html, embedded::splash_html_size}; }
std::span<const std::uint8_t> logo_svg() { return {embedded::virere_svg, embedded::virere_svg_size}; }
std::span<const std::uint8_t> icon_png() { return {embedded::icon_png, embedded::icon_png_size}; }

std::string logo_data_url() { return "data:image/svg+xml;base64," + core::crypto::base64_encode(logo_svg()); }

// The browser hashes the exact text between the tags, so the text must come in untouched, with its
// spaces and line breaks.
std::string csp_hash_source(std::string_view text) {
  const auto digest = core::crypto::sha256(text);
  return "'sha256-" + core::crypto::base64_encode(digest) + "'";
}

// Scans forward for exact, case-sensitive tags and returns views into html, which must outlive
// them. For "<style>a</style>" and "style", the body starts at 7 and ends at 8, the block is "a",
// and the search goes on from 16.
std::vector<std::string_view> inline_blocks(std::string_view html, std::string_view tag) {
  std::vector<std::string_view> blocks;
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::size_t at = 0;
  for (;;) {
    const auto start = html.find(open, at);
    if (start == std::string_view::npos) break;
    const auto body = start + open.size();
    const auto end = html.find(close, body);
    // An opening tag with no closing one ends the scan; the blocks found before it are kept.
    if (end == std::string_view::npos) break;
    blocks.push_back(html.substr(body, end - body));
    at = end + close.size();
  }
  return blocks;
}

LocalPages::LocalPages(const FrontendSettings& frontend) {
  for (const auto& [path, bytes] : {std::pair{kOfflinePagePath, offline_page()}, std::pair{kSplashPagePath, splash_page()}}) {
    const auto html = as_text(bytes);
    entries_.emplace(std::string(path),
                     Entry{bytes, "text/html; charset=utf-8",
                           content_security_policy(frontend, hash_sources(html, "script"), hash_sources(html, "style"))});
  }
  // The logo has no inline blocks to admit, so its policy carries no hashes.
  entries_.emplace(std::string(kLogoPath), Entry{logo_svg(), "image/svg+xml", content_security_policy(frontend)});
}

std::optional<platform::shell::LocalResource> LocalPages::find(std::string_view path) const {
  // The map's transparent comparison lets a string_view be looked up without building a string.
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  platform::shell::LocalResource resource;
  resource.bytes = it->second.bytes;
  resource.mime_type = it->second.mime_type;
  resource.headers.emplace_back("Content-Security-Policy", it->second.policy);
  for (auto& header : local_response_headers()) resource.headers.push_back(std::move(header));
  return resource;
}

std::string LocalPages::policy_for(std::string_view path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? std::string() : it->second.policy;
}

}  // namespace app::shell
