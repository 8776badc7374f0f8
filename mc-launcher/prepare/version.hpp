#pragma once
// Version resolution: the requested version (an id or an alias of the latest release or snapshot) becomes one
// entry of the public version manifest, and that version's JSON document is fetched. Both documents are
// fetched on every run; nothing is read from or written to disk.

#include <expected>
#include <string>
#include <string_view>

#include "core/http/http.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

struct ResolvedVersion {
  VersionEntry entry;  // the first manifest entry whose id is the resolved id
  std::string id;      // the requested text, or the id an alias stands for
  Json version_json;   // the document as fetched
};

// "r", "lr", "latest_release" -> latest release; "s", "ls", "latest_snapshot" -> latest snapshot; any other
// text (compared byte for byte, nothing trimmed) is returned unchanged.
std::string resolve_version_alias(std::string_view requested, const VersionManifest& manifest);

// GETs `manifest_url`, resolves the alias, GETs the entry's url. The response status is never examined: a
// body that parses is accepted. Fails with LauncherError::Http (the client's or the reader's text) for a
// request or body failure, and with LauncherError::InvalidOption "Minecraft <id> is not found." when the
// resolved id is not in the manifest.
core::Task<std::expected<ResolvedVersion, LauncherError>> resolve_version(std::string requested,
                                                                          std::string manifest_url);
// The same through `client` (a handle: the requests share its connections with whatever else it serves).
core::Task<std::expected<ResolvedVersion, LauncherError>> resolve_version(std::string requested,
                                                                          std::string manifest_url,
                                                                          core::http::Client client);

}  // namespace mcl
