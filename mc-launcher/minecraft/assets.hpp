// The asset index of a version: one file entry for the index itself and one per asset object, and the copy
// of the assets into the plain folder tree that very old versions read.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "mc-launcher/download/download.hpp"
#include "mc-launcher/minecraft/asset_objects.hpp"
#include "mc-launcher/minecraft/bundle_file.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/minecraft/services.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// The progress step "Asset index Mojang": downloads the index named by the version JSON's "assetIndex" and
// returns the "CFILE" entry "assets/indexes/<id>.json" (compact, keys sorted) followed by one "Assets" entry
// "assets/objects/<hh>/<hash>" per object, in ascending order of the asset names. Objects whose hash would
// leave the objects folder are skipped with a log line. Fails with LauncherError::Http "Failed to fetch
// asset index: <client error>" when the request or the JSON body fails. Writes nothing.
//
// When "assetIndex" names the index's SHA-1, a last "CFILE" entry "assets/indexes/<id>.json.sha1" records
// beside the copy the SHA-1 of the index as downloaded and the SHA-1 of the copy
// ({"downloaded":"...","stored":"..."}). On a later run, when that record names the SHA-1 the version gives
// and the stored copy still has the SHA-1 the record gives, the copy is read instead of fetching the index
// (same entries, the copy as the index entry's content); anything missing, unreadable or different fetches
// the index as above.
core::Task<std::expected<std::vector<BundleFile>, LauncherError>> fetch_asset_index(
    EventSender events, const FetchContext& context, const Json& version_json,
    std::string_view asset_object_base = kDefaultAssetObjectBase);

// The same entries as `fetch_asset_index`, with the objects held compactly (the index entry, then the objects,
// then the record entry when there is one).
core::Task<std::expected<BundleList, LauncherError>> fetch_asset_objects(EventSender events,
                                                                         const FetchContext& context,
                                                                         const Json& version_json,
                                                                         std::string asset_object_base);

// Entries of one downloaded index document (the part of `fetch_asset_index` after the download).
std::vector<BundleFile> asset_index_entries(std::string_view index_id, const Json& index,
                                            std::string_view asset_object_base);

// Copies every object of the stored index named by the version JSON's "assets" into the game directory's
// "resources" folder under its asset name, leaving existing files alone. A missing index is not an error.
// Blocking. Names or hashes that would leave their folder are skipped with a log line.
std::expected<void, LauncherError> read_asset_index_file(const FetchContext& context, const Json& version_json);

}  // namespace mcl
