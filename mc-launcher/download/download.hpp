#pragma once
// The launcher library's download engine.
//
// - `download_files`: fetches a list of files concurrently (at most 30 at once, widening while throughput
//   rises), retries each failed file twice with a doubling back-off, resumes an interrupted body with a Range
//   request, reports byte progress, speed and time left on the launch's event channel, and returns the files
//   it could not fetch. Cancelling the downloader's token ends it with `LauncherError::Aborted`.
// - `download_to_file`: one streamed GET into "<dir>/<file_name>", one attempt, no retry.
// - `head_probe` / `find_on_mirrors`: HEAD probes that tell whether a URL answers 200 and how large it is.
//
// All of them are coroutines meant to be awaited on the launch's runtime; file-system work runs on the
// blocking pool. Back-off waits and the progress ticker read time from the downloader's `clock`, so tests can
// drive them with a fake clock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/http/http.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/download/download_settings.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// The longest body a download writes to one file, by default (the build setting AMBERVALE_DOWNLOAD_MAX_BYTES).
inline constexpr std::uint64_t kMaxDownloadBytes = build_settings::kMaxDownloadBytes;

// One file to fetch.
struct DownloadItem {
  // Expected length; callers sum it into `total_bytes`. With `sha1` and above 0 it is also the most the file may
  // hold (a longer body fails the attempt); without them it may be a guess, and `Downloader::max_file_bytes`
  // bounds the file instead.
  std::optional<std::uint64_t> size;
  std::string url;                    // empty when the file entry had none (the download then fails)
  std::string path;                   // destination file
  std::string parent;                 // destination folder, created before the download; empty = none
  std::optional<std::string> label;   // category label ("Libraries", "Native", ...), carried by Progress
  std::optional<bool> executable;     // copied from the file entry; true: the file is written with mode 0755
  // Expected SHA-1 (hexadecimal, either case) when the caller knows it: the written file is hashed after
  // each attempt and a mismatch fails that attempt (the file is removed, so the retry starts over).
  std::optional<std::string> sha1;
  // The folder `path` lies below (the game data folder, a loader's folder), opened as named here: the folders
  // from it to the file are entered, or made, without following a link (a link standing where a folder belongs
  // is replaced by a real folder), and the file is opened without following one, so a link planted below it is
  // never written through. Empty: the walk starts at `parent` (else at the file's own folder) instead.
  std::string root;

  friend bool operator==(const DownloadItem&, const DownloadItem&) = default;
};

// What callers hand to the download operations.
struct Downloader {
  core::http::Client client;        // used by download_to_file and the probes; download_files builds its own
  EventSender event_sender;         // the launch's event channel
  core::CancellationToken cancel_token;
  std::uint64_t retry_base_ms = 500;
  core::Clock* clock = &core::real_clock();  // back-off waits and the ticker; tests inject a fake
  // download_files: the `DownloadItem::root` of every item whose own is empty (a batch whose files all lie
  // below one folder names it once).
  std::string root{};
  // The most one file may hold when its size is not known (see DownloadItem::size), for download_files and
  // download_to_file: a body announced or received longer fails with the client's TooLarge error ("reponse trop
  // volumineuse"), and nothing past the limit is written.
  std::uint64_t max_file_bytes = kMaxDownloadBytes;
};
// The same record under the name some callers use.
using DownloadContext = Downloader;

// One file `download_files` could not fetch.
struct DownloadFailure {
  std::string url;
  std::string path;
  std::string message;  // display text of the last attempt's LauncherError ("http error: HTTP 404 for <url>")

  friend bool operator==(const DownloadFailure&, const DownloadFailure&) = default;
};

// The small record with which the preparation fetches the asset index and the custom assets.
struct FetchContext {
  std::string root;
  std::optional<std::string> instance_id;
  core::http::Client client;
};

FetchContext new_fetch_context(asio::any_io_executor executor, std::string root,
                               std::optional<std::string> instance_id);

// A new client with default settings (used for `Downloader::client`).
core::http::Client new_default_client(asio::any_io_executor executor);

// The client of one batch: connect time-out 15 s, read time-out `timeout_ms` (waiting for the response head
// and for each next piece of the body), no limit on a whole transfer.
core::http::Client build_download_client(asio::any_io_executor executor, std::uint64_t timeout_ms);

// Fetches `items` and resolves to the files that finally failed (in failure order), or to
// `LauncherError::Aborted` when `downloader.cancel_token` was cancelled. Per-file problems never fail the
// batch. `total_bytes` only feeds progress totals and the time-left estimate; `concurrency` 0 counts as 1;
// `timeout_ms` is the read time-out of the batch's client. Sends Progress after every written piece, Error for
// each failed file, Speed/Eta every half second. An empty list resolves at once and sends nothing.
// `downloader` must stay alive until the returned task completes.
core::Task<std::expected<std::vector<DownloadFailure>, LauncherError>> download_files(
    const Downloader& downloader, std::vector<DownloadItem>&& items, std::uint64_t total_bytes,
    std::uint32_t concurrency, std::uint64_t timeout_ms);
// The same for a caller that still needs the items afterwards: the batch holds them while it runs (the list is
// empty meanwhile) and gives them back, in their order and unchanged, when the task completes, whatever its
// result. `items` must stay alive until then.
core::Task<std::expected<std::vector<DownloadFailure>, LauncherError>> download_files(
    const Downloader& downloader, std::vector<DownloadItem>& items, std::uint64_t total_bytes,
    std::uint32_t concurrency, std::uint64_t timeout_ms);

// Worker and permit numbers of a batch: `cap` = min(count, 30) workers, permits start at
// min(max(concurrency, 1), cap) and never exceed `cap`.
struct BatchPlan {
  std::size_t cap = 0;
  std::size_t initial_permits = 0;
};
BatchPlan plan_batch(std::size_t count, std::uint32_t concurrency);

// Streams one GET of `url` into "<dir>/<file_name>" (joined with one '/', nothing trimmed) after creating
// `dir`, which lies below `root` (walked as for `DownloadItem::root`; empty: `dir` itself is that folder). One
// attempt. Sends Progress {file_name, bytes of this file so far, Content-Length or 0} per piece and
// Error for an HTTP failure (just before returning it). Fails with Io, Http ("HTTP <status> for <url>" for a
// non-2xx status, which leaves an existing destination untouched) or Aborted. A transfer silent for longer
// than the client's read time-out, or `kStreamReadTimeoutMs` when that is longer or unset, fails (Http), and so
// does a body longer than `Downloader::max_file_bytes`.
inline constexpr std::uint64_t kStreamReadTimeoutMs = 10'000;
core::Task<std::expected<void, LauncherError>> download_to_file(const Downloader& downloader, std::string url,
                                                                std::string dir, std::string file_name,
                                                                std::string root = std::string());

// One HEAD request with a total time limit: the Content-Length (0 when absent or unreadable) when the answer
// is exactly 200, nullopt for anything else (other status, any failure, a cancellation of `token`). Never
// fails.
core::Task<std::optional<std::uint64_t>> head_probe(core::http::Client client, std::string url,
                                                    std::uint64_t timeout_ms, core::CancellationToken token = {});

struct MirrorHit {
  std::string url;
  std::uint64_t size = 0;
  friend bool operator==(const MirrorHit&, const MirrorHit&) = default;
};

// Probes "<base>/<path>" for each base in order, one at a time (10 s limit each); the first that answers 200.
core::Task<std::optional<MirrorHit>> find_on_mirrors(core::http::Client client, std::string path,
                                                     std::vector<std::string> bases);

// The same probes taking the downloader (its client is used; `fetch_url` also races its token).
inline core::Task<std::optional<std::uint64_t>> fetch_url(const Downloader& downloader, std::string url,
                                                          std::uint64_t timeout_ms) {
  return head_probe(downloader.client, std::move(url), timeout_ms, downloader.cancel_token);
}
inline core::Task<std::optional<MirrorHit>> fetch_under_base(const Downloader& downloader, std::string path,
                                                             std::vector<std::string> bases) {
  return find_on_mirrors(downloader.client, std::move(path), std::move(bases));
}

// A Content-Length value read strictly: an optional '+', then decimal digits only, within 64 bits; anything
// else (absent, empty, a sign alone, '-', blanks, other bytes, overflow) gives 0.
std::uint64_t parse_content_length(const std::optional<std::string>& value);

}  // namespace mcl
