#pragma once
// The launcher's own self-updater: reads the signed update feed, downloads and verifies a package, and puts it
// in place of the program.
//
// The feed, at the address of the `updater` settings, is read strictly (update_feed.hpp): it offers an update
// only when its version is above the running one. A package is kept only once its signature verifies
// with the settings' public key (minisign.hpp). Installing writes the verified program over the program file
// (platform/self_update); the caller then starts the program again.
//
//     auto updater = SelfUpdater::build(config, app.version());
//     if (!updater) ...                                  // e.g. "update public key not configured"
//     auto found = co_await updater->check(token);       // an UpdateRecord, nullopt (none newer) or the failure
//     auto package = co_await updater->download(*record, on_chunk, token);
//     auto installed = updater->install(*record, *package);   // blocking: run it on the blocking pool

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "src/context/app_context.hpp"
#include "src/update/minisign.hpp"
#include "src/update/update_feed.hpp"

namespace app::update {

// The `updater` settings of the application configuration (the feed, the public key, the Windows install mode,
// which the Linux install does not use).
using UpdaterSettings = context::UpdaterSettings;

// A package transfer ends when connecting takes longer than `connect` or no byte arrives for `read`; it has
// no limit on its whole length, so a slow but living download runs to its end.
inline constexpr core::http::Timeouts kDownloadTimeouts{std::chrono::seconds(30), std::chrono::seconds(60),
                                                        std::chrono::milliseconds(0)};

// The feed request ends after 15 seconds in all, like the backend's requests: a feed that trickles does not
// hold a check open.
inline constexpr core::http::Timeouts kFeedTimeouts{std::chrono::seconds(10), std::chrono::seconds(30),
                                                    std::chrono::seconds(15)};

// Largest package a download collects (the build setting AMBERVALE_UPDATE_MAX_BYTES).
extern const std::uint64_t kMaxPackageBytes;

// What the updater is built from: the settings of the application context, and what only tests change.
struct UpdaterConfig {
  UpdaterSettings settings;
  // The file an install replaces; empty: the running program's.
  std::filesystem::path program;
  core::http::Timeouts download_timeouts = kDownloadTimeouts;
  core::http::Timeouts feed_timeouts = kFeedTimeouts;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // Tests only: feed and package addresses on http://127.0.0.1 are taken too.
  bool allow_loopback_http = false;
};

// Why a step of the self-update failed. `message` is the text the page's reply, the "update-error" event and the
// log show.
struct UpdateError {
  enum class Kind {
    NotConfigured,    // no usable public key, or no https feed address
    Feed,             // the feed could not be asked or read, or the running version is no version
    Download,         // the package could not be fetched (its address, the transfer, the status)
    TooLarge,         // the package is larger than the cap
    BadSignature,     // the package's signature does not verify
    Install,          // the program file could not be replaced
    NoPendingUpdate,  // nothing to download: no check found an update
    NotDownloaded,    // nothing to install: no package was downloaded
    Abandoned,        // the check was given up (a deadline, the program's end)
  };
  Kind kind = Kind::Feed;
  std::string message;

  bool operator==(const UpdateError&) const = default;
};

class SelfUpdater {
 public:
  // Fails (NotConfigured) when the settings cannot work: "update public key not configured" (no key, or, with ": "
  // and the reason, one that does not decode), "update feed not configured", "update feed address is not https".
  static std::expected<SelfUpdater, UpdateError> build(const UpdaterConfig& config, std::string current_version);

  // Asks the feed. Nullopt: nothing newer than the running version. Fails with Feed (the feed reader's texts
  // included).
  core::Task<std::expected<std::optional<UpdateRecord>, UpdateError>> check(core::CancellationToken token = {}) const;

  // Called for every piece of the package as it arrives: its length and the announced total (Content-Length).
  using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

  // One GET of the record's package (Accept "application/octet-stream"), collected in memory and verified
  // whole; yields only a verified package. Errors: Download "Download request failed with status: <code>
  // <reason>" or the transfer's error, TooLarge "update package larger than <max_package_bytes> bytes" (announced
  // or received; the transfer stops there), BadSignature "update signature invalid: <reason>".
  core::Task<std::expected<std::string, UpdateError>> download(const UpdateRecord& record, ChunkCallback on_chunk,
                                                               core::CancellationToken token = {}) const;

  // Replaces the program file with the package. Error: Install "update install failed: <reason>". Blocking.
  std::expected<void, UpdateError> install(const UpdateRecord& record, std::string_view package) const;

 private:
  SelfUpdater(const UpdaterConfig& config, std::string current_version, MinisignKey key);

  UpdaterConfig config_;
  std::string current_version_;
  MinisignKey key_;
  core::http::Client client_;
};

}  // namespace app::update
