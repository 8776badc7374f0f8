/*
 * Turns a requested version text into a manifest entry and that version's parsed JSON through two
 * downloads, one after the other, on a single HTTP client. The shorter overload only builds a
 * client on the current executor and forwards to the longer one, which does the work. The order is
 * fixed: an alias needs the parsed manifest, and the second URL comes from the entry found there.
 * Each failure returns at once, so a caller never receives a partly filled result.
 */
#include "mc-launcher/prepare/version.hpp"

#include <asio/this_coro.hpp>
#include <utility>

#include "core/http/http.hpp"

namespace mcl {

// Aliases are tested before any id, so a manifest entry whose id was literally "s" could not be
// requested by it. Empty text matches no alias and passes through.
std::string resolve_version_alias(std::string_view requested, const VersionManifest& manifest) {
  if (requested == "r" || requested == "lr" || requested == "latest_release") return manifest.latest.release;
  if (requested == "s" || requested == "ls" || requested == "latest_snapshot") return manifest.latest.snapshot;
  return std::string(requested);
}

core::Task<std::expected<ResolvedVersion, LauncherError>> resolve_version(std::string requested,
                                                                          std::string manifest_url) {
  // The executor is fetched on its own: the client's default options must not be a temporary of a
  // statement that awaits (see core/runtime/runtime.hpp).
  auto executor = co_await asio::this_coro::executor;
  core::http::Client client(executor);
  co_return co_await resolve_version(std::move(requested), std::move(manifest_url), std::move(client));
}

core::Task<std::expected<ResolvedVersion, LauncherError>> resolve_version(std::string requested,
                                                                          std::string manifest_url,
                                                                          core::http::Client client) {
  core::http::Request manifest_request;
  manifest_request.url = std::move(manifest_url);
  manifest_request.max_body = core::http::kDocumentMaxBody;
  auto manifest_reply = co_await client.send(std::move(manifest_request));
  if (!manifest_reply) co_return std::unexpected(LauncherError::http(manifest_reply.error().to_string()));
  auto manifest = parse_version_manifest(manifest_reply->body);
  if (!manifest) co_return std::unexpected(LauncherError::http(manifest.error().message));

  ResolvedVersion resolved;
  resolved.id = resolve_version_alias(requested, *manifest);
  const VersionEntry* found = nullptr;
  for (const auto& entry : manifest->versions) {
    if (entry.id == resolved.id) {
      found = &entry;
      break;
    }
  }
  // The message names the resolved id, not the alias typed: "lr" with a latest release of "1.2"
  // reports "1.2".
  if (!found) co_return std::unexpected(LauncherError::invalid_option("Minecraft " + resolved.id + " is not found."));
  // `found` points into the local manifest, so the entry is copied for the result to outlive this
  // coroutine.
  resolved.entry = *found;

  core::http::Request version_request;
  version_request.url = resolved.entry.url;
  version_request.max_body = core::http::kDocumentMaxBody;
  auto version_reply = co_await client.send(std::move(version_request));
  if (!version_reply) co_return std::unexpected(LauncherError::http(version_reply.error().to_string()));
  auto document = core::json::parse(version_reply->body);
  if (!document) co_return std::unexpected(LauncherError::http(document.error().message));
  resolved.version_json = std::move(*document);
  co_return resolved;
}

}  // namespace mcl
