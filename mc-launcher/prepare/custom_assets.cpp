/*
 * Turns the backend's JSON list into file entries inside one progress step. fetch_custom_assets
 * opens the step, awaits fetch_list and closes the step from its result, so the early returns in
 * fetch_list need no step handling of their own. fetch_list sends a single request, insists on a
 * JSON array and hands its elements to custom_asset_entry. An unusable element is dropped there
 * and the rest of the list survives, whereas a failed request or a malformed document fails the
 * whole list.
 */
#include "mc-launcher/prepare/custom_assets.hpp"

#include <cctype>
#include <string>
#include <utility>

#include "core/http/http.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/minecraft/libraries.hpp"
#include "mc-launcher/minecraft/maven.hpp"

namespace mcl {
namespace {

using Result = std::expected<std::vector<BundleFile>, LauncherError>;

// A scheme ("http", "https", ...), a ':' and something after it, with no blank or control character.
bool parses_as_url(std::string_view text) {
  const auto colon = text.find(':');
  // The npos test comes first, so `colon + 1` cannot wrap around. "http:" fails because nothing
  // follows the colon, and ":x" fails because the scheme is empty; past this line text[0] exists.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
  // The cast matters: std::isalpha is undefined for a negative char, which a byte above 0x7F can
  // be.
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// No separator is required after the colon, so both "C:/mods" and the drive-relative "C:mods"
// match.
bool has_drive_prefix(std::string_view path) {
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

core::Task<Result> fetch_list(const FetchContext& context, const LaunchOptions& options, core::CancellationToken cancel,
                              core::http::Timeouts timeouts) {
  if (!options.custom_assets_url || options.custom_assets_url->empty()) co_return std::vector<BundleFile>{};
  const std::string& url = *options.custom_assets_url;
  if (!parses_as_url(url))
    co_return std::unexpected(LauncherError::invalid_option("Invalid custom assets URL: " + url));

  core::http::Request request;
  request.url = url;
  request.timeouts = timeouts;
  request.max_body = core::http::kDocumentMaxBody;
  core::http::Client client = context.client;
  auto reply = co_await client.send(std::move(request), std::move(cancel));
  if (!reply) {
    // An abort is told apart first, so that a cancelled launch is not reported as a network
    // failure. The client may also refuse a URL that passed parses_as_url; the user then gets the
    // same message as for the check above.
    if (reply.error().kind == core::http::ErrorKind::Aborted) co_return std::unexpected(LauncherError::aborted());
    if (reply.error().kind == core::http::ErrorKind::InvalidUrl) {
      co_return std::unexpected(LauncherError::invalid_option("Invalid custom assets URL: " + url));
    }
    co_return std::unexpected(LauncherError::http(reply.error().to_string()));
  }
  if (!reply->ok()) {
    co_return std::unexpected(
        LauncherError::http("Failed to fetch custom assets: HTTP " + std::to_string(reply->status)));
  }
  auto document = core::json::parse(reply->body);
  if (!document) co_return std::unexpected(LauncherError::http(document.error().message));
  if (!document->is_array())
    co_return std::unexpected(LauncherError::loader("Custom assets response must be a JSON array"));

  std::vector<BundleFile> entries;
  for (const auto& element : *document) {
    if (auto entry = custom_asset_entry(element, options.instance_name)) entries.push_back(std::move(*entry));
  }
  co_return entries;
}

}  // namespace

std::optional<BundleFile> custom_asset_entry(const core::json::Json& element,
                                             const std::optional<std::string>& instance_name) {
  if (!element.is_object()) return std::nullopt;
  const std::string* path = meta::string_member(element, "path");
  const std::string* url = meta::string_member(element, "url");
  if (!path || !url) return std::nullopt;
  // Separators are unified before the checks, which therefore look for '/' alone: "\\host\x"
  // becomes "//host/x" and is caught by its leading '/'.
  const std::string normalized = to_forward_slashes(*path);
  // The search for ".." covers the whole text, not just whole segments, so a name such as
  // "a..b.txt" is refused too.
  if (normalized.empty() || normalized.front() == '/' || has_drive_prefix(normalized) ||
      normalized.find("..") != std::string::npos || !is_contained_relative_path(normalized)) {
    return std::nullopt;
  }
  BundleFile entry;
  // With the instance name "demo", "mods/a.jar" becomes "instances/demo/mods/a.jar". The label
  // below is cut from the path before this prefix, giving "mods"; a path without '/' such as
  // "options.txt" is its own label, since find then returns npos.
  entry.path = instance_name ? "instances/" + *instance_name + "/" + normalized : normalized;
  entry.label = normalized.substr(0, normalized.find('/'));
  // Hash and size are optional: without them the entry is still returned, with those fields left
  // unset.
  if (const std::string* hash = meta::string_member(element, "hash")) entry.sha1 = *hash;
  if (const Json* size = meta::member(element, "size")) entry.size = meta::as_unsigned(*size);
  entry.url = *url;
  return entry;
}

core::Task<Result> fetch_custom_assets(EventSender events, const FetchContext& context, const LaunchOptions& options,
                                      core::CancellationToken cancel, core::http::Timeouts timeouts) {
  std::string step = emit_step_start(events, "Assets custom (backend)", "network");
  Result result = co_await fetch_list(context, options, std::move(cancel), timeouts);
  if (result) {
    emit_step_end(events, std::move(step));
  } else {
    emit_step_end(events, std::move(step), "error", std::nullopt, result.error().display());
  }
  co_return result;
}

}  // namespace mcl
