#pragma once
// The server's custom assets: extra files of the instance listed by the backend. Fetching the list turns each
// usable element into a file entry that the preparation verifies and downloads like every other file (and
// treats as critical); nothing but the list itself is downloaded here.

#include <chrono>
#include <expected>
#include <optional>
#include <vector>

#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/download/download.hpp"
#include "mc-launcher/minecraft/bundle_file.hpp"
#include "mc-launcher/types/launch_options.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// The entry of one list element, or none when the element is unusable: not an object, "path" or "url" not a
// string, or a path ('\' read as '/') that is empty, begins with '/', carries a drive prefix or contains
// "..". The entry's path is "instances/<instance name>/<path>" with an instance name, else the path; its
// label is the path's first segment; "hash" (a string) and "size" (an integer >= 0) are kept when usable.
std::optional<BundleFile> custom_asset_entry(const core::json::Json& element,
                                             const std::optional<std::string>& instance_name);

// The list request gives up after 15 s without a connection or 10 s without a byte (a slow server that keeps
// sending is never cut), and at once when the launch is aborted.
inline constexpr core::http::Timeouts kCustomAssetsTimeouts{std::chrono::seconds(15), std::chrono::seconds(10),
                                                           std::chrono::milliseconds(0)};

// The progress step "Assets custom (backend)" (category "network"). Without a `custom_assets_url`, or with an
// empty one, no request is sent and the list is empty. Failures (the step then ends "error"):
// LauncherError::InvalidOption "Invalid custom assets URL: <url>"; LauncherError::Http with the client's text,
// or "Failed to fetch custom assets: HTTP <status>" for a status outside 200-299, or the reader's text for a
// body that is not JSON; LauncherError::Loader "Custom assets response must be a JSON array"; LauncherError::Aborted
// when `cancel` fires. `context` and `options` must outlive the task.
core::Task<std::expected<std::vector<BundleFile>, LauncherError>> fetch_custom_assets(
    EventSender events, const FetchContext& context, const LaunchOptions& options, core::CancellationToken cancel = {},
    core::http::Timeouts timeouts = kCustomAssetsTimeouts);

}  // namespace mcl
