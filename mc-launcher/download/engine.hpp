#pragma once
// Inner parts of the download engine, exposed for its tests: the shared state of one batch, the per-file
// worker, the progress ticker and its rules. Callers use download.hpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/http/http.hpp"
#include "core/lock/lock.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/semaphore.hpp"
#include "mc-launcher/download/download.hpp"
#include "mc-launcher/download/file_io.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// Most transfers one batch runs at once, whatever the caller asks for.
inline constexpr std::size_t kMaxBatchConcurrency = 30;
// Attempts per file in a batch.
inline constexpr unsigned kDownloadAttempts = 3;
// Pace of the progress ticker.
inline constexpr std::chrono::milliseconds kTickerPeriod{500};

// One lane of a batch (one of the program's I/O lanes, core::io_lane_executors()): where its workers run and
// the HTTP client they share (the client's connections are reused from file to file within the lane).
struct BatchLane {
  asio::any_io_executor executor;
  core::http::Client client;
};

// Everything the workers and the ticker of one batch share; kept alive by reference counting until the last
// task lets go.
struct BatchState {
  BatchState(asio::any_io_executor executor, std::vector<DownloadItem> items, std::uint64_t total_bytes,
             std::size_t cap, std::size_t initial_permits, std::vector<BatchLane> lanes,
             const Downloader& downloader);

  std::vector<DownloadItem> items;  // read by the workers only; handed back to the caller once they are all done
  const std::size_t count;
  const std::size_t cap;
  const std::uint64_t total_bytes;

  std::atomic<std::size_t> next_index{0};
  std::atomic<std::uint64_t> downloaded{0};
  core::AsyncSemaphore semaphore;
  std::atomic<std::size_t> permit_count;
  core::Guarded<std::vector<DownloadFailure>> failures;
  core::Guarded<std::unordered_set<std::string>> folders_made;  // during this batch, ahead of or by the workers
  core::CancellationToken folders_ahead_done;  // make_folders_ahead has ended
  core::CancellationToken stop;  // ends the ticker
  std::vector<BatchLane> lanes;  // worker i runs on lane i % lanes.size()

  EventSender events;
  core::CancellationToken cancel;
  std::uint64_t retry_base_ms;
  core::Clock* clock;
  std::string root;  // for the items that name none
  std::uint64_t max_file_bytes;  // for the items without a size they are held to
};

// Called with the length of every piece written to disk.
using ProgressFn = std::function<void(std::uint64_t)>;

// The per-item progress callback of a batch: adds the piece to the batch's byte counter and sends
// Progress {label, counter after the add, batch total}.
class ProgressReporter {
 public:
  ProgressReporter(std::optional<std::string> label, std::shared_ptr<BatchState> state);
  void operator()(std::uint64_t n) const;

 private:
  std::optional<std::string> label_;
  std::shared_ptr<BatchState> state_;
};

// LauncherError::Http with "<message>: <detail> (url: <url>)", a part left out when empty and the detail left
// out when the message already ends with it.
LauncherError describe_http_error(const core::http::Error& error);

// retry_base_ms * 2^attempt milliseconds, saturating.
std::chrono::nanoseconds retry_delay(std::uint64_t retry_base_ms, unsigned attempt);

// Where the file-system work of a download runs: on the blocking pool (any caller), or right on the calling
// thread (the download lanes, which are I/O threads of the engine's own: small writes into the page cache cost
// less there than a trip to the pool and back).
enum class FileWrites { Pool, Inline };

// Why streaming a body to disk stopped: a transport error of the HTTP client (each caller words it its own
// way), or a LauncherError (Io, Integrity, Aborted).
using BodyFailure = std::variant<core::http::Error, LauncherError>;

// Streams `body` into the file described by `spec`, calling `on_piece(n)` after each piece is written. The file
// is created (or truncated, or opened for appending) even when the body fails or is cancelled before its first
// piece. Every wait for a piece races `token`. A body longer than `max_bytes` fails with the client's TooLarge
// error: when announced, before the file is touched; when received, before the piece that would pass the limit.
core::Task<std::expected<void, BodyFailure>> write_body(core::http::BodyStream& body, detail::DestinationSpec spec,
                                                        const core::CancellationToken& token,
                                                        const ProgressFn& on_piece, FileWrites writes,
                                                        std::uint64_t max_bytes);

// The most `item`'s file may hold: its size when it has a SHA-1 and a size above 0, else `otherwise`.
std::uint64_t file_limit(const DownloadItem& item, std::uint64_t otherwise);

// Fetches one file with up to three attempts. Takes its inputs by value (a coroutine must not keep references
// to its caller's temporaries); only `clock` must outlive it. Attempt 0 writes from the start (truncating what is there); a
// later attempt resumes with "Range: bytes=<current length>-" and appends when the server answers 206.
// Between failed attempts it waits `retry_delay` on `clock`. Every wait races `token`: a cancellation
// resolves LauncherError::Aborted at once. With `expected_sha1`, a written file whose SHA-1 differs fails
// the attempt (LauncherError::Integrity) and is removed. `parent` is created before the file is opened. An
// `executable` file gets mode 0755. The file is reached from `root` as `DownloadItem::root` says. The file holds
// at most `max_bytes` (what an attempt resumes from included): past it the attempt fails (see write_body).
core::Task<std::expected<void, LauncherError>> download_one(core::http::Client client, std::string url,
                                                            std::string path, ProgressFn progress,
                                                            std::uint64_t retry_base_ms, core::CancellationToken token,
                                                            core::Clock& clock,
                                                            std::optional<std::string> expected_sha1 = std::nullopt,
                                                            std::string parent = std::string(),
                                                            FileWrites writes = FileWrites::Pool,
                                                            bool executable = false, std::string root = std::string(),
                                                            std::uint64_t max_bytes = kMaxDownloadBytes);

// The folder an item's file goes into, made before the file is fetched, and where the walk that makes it starts
// (the item's root, else the batch's, else the item's parent): the walk the file's own opening takes. Nothing
// when that walk starts at the file's own folder, which must exist, or when the path names no folder.
struct ItemFolder {
  std::string start;
  std::string folder;
};
std::optional<ItemFolder> item_folder(const DownloadItem& item, const std::string& batch_root);

// Makes the folders of the batch's items in list order, each once, while the workers fetch the files: one
// thread making them one after the other stays ahead of the workers, which then rarely wait on the file system's
// lock of a parent folder in which others are being made. Stops early once `state.stop` or `state.cancel` fires.
// Blocking: run on the blocking pool.
void make_folders_ahead(BatchState& state);

// One worker of a batch: takes a permit, claims the next item, makes its folder unless that is done, fetches it
// with the client of `lane`, records a failure; until the items run out or the batch is cancelled.
core::Task<void> download_worker(std::shared_ptr<BatchState> state, std::size_t lane);

// The ticker's arithmetic, free of timers so it can be checked on made-up instants.
class DownloadTickerRules {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  DownloadTickerRules(TimePoint start, std::uint64_t total_bytes, std::size_t count, std::size_t cap);

  struct Tick {
    bool sampled = false;              // false: a late tick within 0.1 s of the last sample, ignored
    std::uint64_t speed = 0;           // bytes per second (mean of the last samples)
    std::optional<std::uint64_t> eta;  // seconds left, when the speed is above 0
    std::size_t add_permits = 0;       // permits to hand out now
  };

  // `bytes`: the batch's byte counter; `next_index`: next unclaimed item; `permits`: permits handed out.
  Tick on_tick(TimePoint now, std::uint64_t bytes, std::size_t next_index, std::size_t permits);

  std::uint32_t steady_count() const { return steady_; }

 private:
  std::uint64_t total_bytes_;
  std::size_t count_;
  std::size_t cap_;
  std::deque<double> samples_;
  TimePoint last_sample_time_;
  std::uint64_t last_sample_bytes_ = 0;
  TimePoint last_adjustment_;
  double previous_speed_ = 0.0;
  std::uint32_t steady_ = 0;
};

// A double turned into u64: fraction dropped, negative or NaN gives 0, too large gives the maximum.
std::uint64_t saturating_u64(double value);

// Every 500 ms on the batch's clock: samples the byte counter, sends Speed and Eta, widens the semaphore.
// Ends as soon as `state->stop` is cancelled.
core::Task<void> run_download_ticker(std::shared_ptr<BatchState> state);

}  // namespace mcl
