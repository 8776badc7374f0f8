#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "mc-launcher/download/engine.hpp"

namespace mcl {

BatchState::BatchState(asio::any_io_executor executor, std::vector<DownloadItem> items_in, std::uint64_t total,
                       std::size_t cap_in, std::size_t initial_permits, std::vector<BatchLane> lanes_in,
                       const Downloader& downloader)
    : items(std::move(items_in)),
      count(items.size()),
      cap(cap_in),
      total_bytes(total),
      semaphore(std::move(executor), initial_permits),
      permit_count(initial_permits),
      lanes(std::move(lanes_in)),
      events(downloader.event_sender),
      cancel(downloader.cancel_token),
      retry_base_ms(downloader.retry_base_ms),
      clock(downloader.clock != nullptr ? downloader.clock : &core::real_clock()),
      root(downloader.root),
      max_file_bytes(downloader.max_file_bytes) {}

BatchPlan plan_batch(std::size_t count, std::uint32_t concurrency) {
  BatchPlan plan;
  plan.cap = std::min(count, kMaxBatchConcurrency);
  plan.initial_permits = concurrency == 0 ? 1 : std::min<std::size_t>(concurrency, plan.cap);
  return plan;
}

core::http::Client new_default_client(asio::any_io_executor executor) { return core::http::Client(std::move(executor)); }

core::http::Client build_download_client(asio::any_io_executor executor, std::uint64_t timeout_ms) {
  core::http::ClientOptions options;
  options.timeouts.connect = std::chrono::seconds(15);
  options.timeouts.read = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_ms, std::numeric_limits<std::int64_t>::max())));
  options.timeouts.total = std::chrono::milliseconds(0);
  return core::http::Client(std::move(executor), std::move(options));
}

FetchContext new_fetch_context(asio::any_io_executor executor, std::string root,
                               std::optional<std::string> instance_id) {
  return FetchContext{std::move(root), std::move(instance_id), new_default_client(std::move(executor))};
}

namespace {

// The batch of a list it owns: the list lives in this frame until the batch gives it back.
core::Task<std::expected<std::vector<DownloadFailure>, LauncherError>> download_owned_files(
    const Downloader& downloader, std::vector<DownloadItem> items, std::uint64_t total_bytes,
    std::uint32_t concurrency, std::uint64_t timeout_ms) {
  co_return co_await download_files(downloader, items, total_bytes, concurrency, timeout_ms);
}

}  // namespace

core::Task<std::expected<std::vector<DownloadFailure>, LauncherError>> download_files(
    const Downloader& downloader, std::vector<DownloadItem>&& items, std::uint64_t total_bytes,
    std::uint32_t concurrency, std::uint64_t timeout_ms) {
  // Not a coroutine itself: the list moves into the task's frame now, not when the task first runs.
  return download_owned_files(downloader, std::move(items), total_bytes, concurrency, timeout_ms);
}

core::Task<std::expected<std::vector<DownloadFailure>, LauncherError>> download_files(
    const Downloader& downloader, std::vector<DownloadItem>& items, std::uint64_t total_bytes,
    std::uint32_t concurrency, std::uint64_t timeout_ms) {
  if (items.empty()) co_return std::vector<DownloadFailure>{};

  auto executor = co_await asio::this_coro::executor;
  const BatchPlan plan = plan_batch(items.size(), concurrency);
  // One client per lane, never more lanes than workers.
  std::vector<BatchLane> lanes;
  for (const auto& lane : core::io_lane_executors()) {
    if (lanes.size() == plan.cap) break;
    lanes.push_back(BatchLane{lane, build_download_client(lane, timeout_ms)});
  }
  auto state = std::make_shared<BatchState>(executor, std::move(items), total_bytes, plan.cap, plan.initial_permits,
                                            std::move(lanes), downloader);

  // The ticker first, then the workers. Each signals its end through a token (a one-shot event here);
  // whether it ended normally or not changes nothing: a worker records its own failures.
  core::CancellationToken ticker_done;
  asio::co_spawn(executor, run_download_ticker(state), [ticker_done](std::exception_ptr) { ticker_done.cancel(); });

  // The items' folders are made ahead of the workers, by one job of the blocking pool.
  asio::post(core::blocking_pool(), [state] {
    try {
      make_folders_ahead(*state);
    } catch (...) {
      // The workers make what is missing themselves.
    }
    state->folders_ahead_done.cancel();
  });

  core::CancellationToken workers_done;
  auto running = std::make_shared<std::atomic<std::size_t>>(plan.cap);
  for (std::size_t i = 0; i < plan.cap; ++i) {
    const std::size_t lane = i % state->lanes.size();
    // On the strand of the lane's client, so that a worker's requests and reads need no trip through the queue.
    asio::co_spawn(state->lanes[lane].client.executor(), download_worker(state, lane),
                   [running, workers_done](std::exception_ptr) {
                     if (running->fetch_sub(1) == 1) workers_done.cancel();
                   });
  }
  co_await workers_done.wait();
  state->stop.cancel();
  co_await ticker_done.wait();
  co_await state->folders_ahead_done.wait();
  // Each client goes away on its own lane, where its connections and timers live.
  for (auto& lane : state->lanes) {
    asio::post(lane.executor, [client = std::move(lane.client)] {});
  }
  // Every worker has ended: nothing reads the list any more.
  items = std::move(state->items);

  if (state->cancel.is_cancelled()) co_return std::unexpected(LauncherError::aborted());
  if (state->failures.poisoned()) co_return std::vector<DownloadFailure>{};
  auto failures = core::lock_or_recover(state->failures);
  co_return std::vector<DownloadFailure>(*failures);
}

}  // namespace mcl
