#pragma once
// The download of the files the verification found missing or broken, and the failure policy that follows:
// a file of the version itself (libraries, natives, client jar, version JSON) or a custom asset that could
// not be fetched stops the preparation; any other failed file (asset objects, Java runtime files) is only
// reported and the preparation goes on.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/download/download.hpp"
#include "mc-launcher/minecraft/bundle_file.hpp"
#include "mc-launcher/types/launch_options.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// Size, path, label, executable mark and expected SHA-1 taken over (the download checks what it wrote against
// the SHA-1, so a delivered file is a verified one); a missing url or parent becomes the empty text. `root` is
// the game data folder the paths lie below: no link below it is followed on the way to a file. The texts move
// out of `files`, whose buffer is released before the items are returned. The items of a list name no root:
// the batch names it once for all (`Downloader::root`).
DownloadItem to_download_item(BundleFile file, std::string_view root);
std::vector<DownloadItem> to_download_items(std::vector<BundleFile> files);

// The entry an item was made from, back from the download: path, label, size, SHA-1, url, parent and executable
// mark (an empty url or parent is none). Nothing reads an inline content after the verification: it has none.
BundleFile to_bundle_file(DownloadItem item);

// Sum of the expected sizes that are known.
std::uint64_t total_expected_bytes(const std::vector<BundleFile>& files);

// The failures whose path is one of `critical`, in failure order.
std::vector<DownloadFailure> select_critical_failures(const std::vector<DownloadFailure>& failures,
                                                      const std::set<std::string>& critical);

// One text per failure: "<path> (<message>)".
std::vector<std::string> format_failures(const std::vector<DownloadFailure>& failures);

struct DownloadStepInput {
  std::vector<BundleFile> to_download;           // absolute paths, as the verification made them; taken over
  const std::vector<BundleFile>& libraries;      // the version's files, relative to the root
  const std::vector<BundleFile>& custom_assets;  // relative to the root
  std::string_view root;                         // game data folder, '/'-separated, no trailing '/'
  std::uint32_t concurrency = 1;
  std::uint64_t timeout_ms = 10'000;
};

struct DownloadStepResult {
  std::vector<BundleFile> delivered;      // the entries fetched and checked, in the order of `to_download`
  std::vector<DownloadFailure> failures;  // the files that could not be fetched (none of them critical)
};

// The "Téléchargement" step (category "download", start detail {"fileCount", "bytes"}); does nothing at all
// for an empty list. A cancelled batch ends the step "error" and returns LauncherError::Aborted. Otherwise
// the step ends "ok"; critical failures then give LauncherError::Http "<k> fichier(s) critique(s) non
// telecharge(s) : <path> (<message>) ; ...", other failures one log line "<n> fichier(s) non critique(s)
// non telecharge(s), lancement poursuivi" and are returned (the preparation goes on without them), beside
// the entries that were delivered. The list's entries are held once: they move into the download and back.
core::Task<std::expected<DownloadStepResult, LauncherError>> run_download_step(DownloadStepInput input,
                                                                              EventSender events,
                                                                              core::CancellationToken cancel);

}  // namespace mcl
