#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>

#include "mc-launcher/download/engine.hpp"
#include "mc-launcher/download/file_io.hpp"

namespace mcl {

namespace {

// An http client error seen while `token` may have fired: a cancellation always wins.
LauncherError transfer_error(const core::http::Error& error, const core::CancellationToken& token) {
  if (token.is_cancelled()) return LauncherError::aborted();
  return describe_http_error(error);
}

// One attempt: request (with Range from `offset`), status check, then the body to disk.
core::Task<std::expected<void, LauncherError>> attempt_once(core::http::Client& client, const std::string& url,
                                                            const std::string& path, const std::string& parent,
                                                            const std::optional<std::string>& expected_sha1,
                                                            std::uint64_t offset, const ProgressFn& progress,
                                                            const core::CancellationToken& token, FileWrites writes,
                                                            bool executable, const std::string& root,
                                                            std::uint64_t max_bytes) {
  core::http::Request request;
  request.url = url;
  if (offset > 0) request.range_from = offset;
  auto opened = co_await client.open(std::move(request), token);
  if (!opened) co_return std::unexpected(transfer_error(opened.error(), token));
  core::http::BodyStream body = std::move(*opened);
  const long status = body.status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(LauncherError::http(fmt::format("HTTP {} for {}", status, url)));
  }
  // A 206 answer continues the bytes already on disk; any other 2xx answer is the whole body.
  const bool append = status == 206 && offset > 0;
  detail::DestinationSpec spec{path, parent, append, expected_sha1, executable, root};
  const std::uint64_t body_limit = !append ? max_bytes : max_bytes > offset ? max_bytes - offset : 0;
  auto written = co_await write_body(body, std::move(spec), token, progress, writes, body_limit);
  if (written) co_return std::expected<void, LauncherError>{};
  if (auto* transport = std::get_if<core::http::Error>(&written.error())) {
    co_return std::unexpected(transfer_error(*transport, token));
  }
  co_return std::unexpected(std::get<LauncherError>(std::move(written.error())));
}

// The body length the server announced, when it announced a usable one.
std::optional<std::uint64_t> announced_length(const core::http::Response& head) {
  for (const auto& [name, value] : head.headers) {
    if (name == "content-length") {
      const std::uint64_t n = parse_content_length(value);
      return n > 0 ? std::optional<std::uint64_t>(n) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

ProgressReporter::ProgressReporter(std::optional<std::string> label, std::shared_ptr<BatchState> state)
    : label_(std::move(label)), state_(std::move(state)) {}

void ProgressReporter::operator()(std::uint64_t n) const {
  const std::uint64_t before = state_->downloaded.fetch_add(n);
  state_->events.send(LauncherEvent::Progress{label_, before + n, state_->total_bytes});
}

LauncherError describe_http_error(const core::http::Error& error) {
  std::string text = error.message;
  if (!error.detail.empty() && !std::string_view(text).ends_with(error.detail)) {
    if (!text.empty()) text += ": ";
    text += error.detail;
  }
  if (!error.url.empty()) text += fmt::format(" (url: {})", error.url);
  return LauncherError::http(std::move(text));
}

std::uint64_t file_limit(const DownloadItem& item, std::uint64_t otherwise) {
  return item.sha1 && item.size.value_or(0) > 0 ? *item.size : otherwise;
}

core::Task<std::expected<void, BodyFailure>> write_body(core::http::BodyStream& body, detail::DestinationSpec spec,
                                                        const core::CancellationToken& token,
                                                        const ProgressFn& on_piece, FileWrites writes,
                                                        std::uint64_t max_bytes) {
  using Result = std::expected<void, BodyFailure>;
  using Step = std::expected<std::shared_ptr<detail::DestinationFile>, LauncherError>;
  // When the announced length is reached, the last piece is written and the file finished in the same step,
  // so a small file costs one step (one trip to the blocking pool, or none when writing inline).
  const std::optional<std::uint64_t> length = announced_length(body.head());
  const auto too_large = [&body, max_bytes] {
    body.cancel();
    return std::unexpected(BodyFailure(core::http::Error{core::http::ErrorKind::TooLarge, "reponse trop volumineuse",
                                                         fmt::format("plus de {} octets", max_bytes),
                                                         body.head().effective_url}));
  };
  if (length && *length > max_bytes) co_return too_large();
  std::shared_ptr<detail::DestinationFile> file;
  bool finished = false;
  std::uint64_t received = 0;
  for (;;) {
    auto piece = co_await body.next(token);
    if (!piece || !*piece) {
      // End of the body, or a failure: the destination is created (truncated) in any case, and a body that
      // ended normally is finished (closed, checked).
      const bool ended = piece.has_value();
      if (!finished && (ended || !file)) {
        Step step;
        if (writes == FileWrites::Inline) {
          step = detail::file_step_now(file, spec, std::string(), ended);
        } else {
          step = co_await detail::file_step(file, spec, std::string(), ended);
        }
        if (!step) co_return std::unexpected(BodyFailure(std::move(step.error())));
      }
      file.reset();
      if (ended) co_return Result{};
      if (token.is_cancelled()) co_return std::unexpected(BodyFailure(LauncherError::aborted()));
      co_return std::unexpected(BodyFailure(std::move(piece.error())));
    }
    const std::uint64_t n = (*piece)->size();
    if (n > max_bytes - received) {
      file.reset();
      co_return too_large();
    }
    received += n;
    if (finished) {
      // More than announced: keep it, appending to what was written.
      spec.append = true;
      finished = false;
    }
    const bool last = length && received == *length;
    Step step;
    if (writes == FileWrites::Inline) {
      step = detail::file_step_now(file, spec, **piece, last);
      // Written and hashed: the stream's next pieces may reuse its memory.
      body.recycle(std::move(**piece));
    } else {
      step = co_await detail::file_step(file, spec, std::move(**piece), last);
    }
    if (!step) co_return std::unexpected(BodyFailure(std::move(step.error())));
    file = std::move(*step);
    finished = last;
    on_piece(n);
  }
}

std::chrono::nanoseconds retry_delay(std::uint64_t retry_base_ms, unsigned attempt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t ms = retry_base_ms;
  for (unsigned i = 0; i < attempt; ++i) ms = ms > kMax / 2 ? kMax : ms * 2;
  constexpr auto kMaxNs = std::chrono::nanoseconds::max().count();
  if (ms > static_cast<std::uint64_t>(kMaxNs / 1'000'000)) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

core::Task<std::expected<void, LauncherError>> download_one(core::http::Client client, std::string url,
                                                            std::string path, ProgressFn progress,
                                                            std::uint64_t retry_base_ms, core::CancellationToken token,
                                                            core::Clock& clock,
                                                            std::optional<std::string> expected_sha1,
                                                            std::string parent, FileWrites writes, bool executable,
                                                            std::string root, std::uint64_t max_bytes) {
  std::optional<LauncherError> last;
  for (unsigned attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    if (token.is_cancelled()) co_return std::unexpected(LauncherError::aborted());
    // The first attempt always starts over: a partial file from an earlier run is not trusted.
    std::uint64_t offset = 0;
    if (attempt > 0) {
      detail::DestinationSpec where{path, parent, false, std::nullopt, false, root};
      offset = co_await detail::file_length(std::move(where));
    }
    auto result = co_await attempt_once(client, url, path, parent, expected_sha1, offset, progress, token, writes,
                                        executable, root, max_bytes);
    if (result) co_return result;
    if (result.error().is_aborted()) co_return result;
    last = std::move(result.error());
    if (attempt + 1 < kDownloadAttempts) {
      if (!co_await clock.sleep_for(retry_delay(retry_base_ms, attempt), token)) {
        co_return std::unexpected(LauncherError::aborted());
      }
    }
  }
  co_return std::unexpected(std::move(*last));
}

namespace {

void record_failure(BatchState& state, const DownloadItem& item, LauncherError error) {
  std::string message = error.display();
  state.events.send(LauncherEvent::part_error(std::move(error)));
  if (state.failures.poisoned()) return;
  auto failures = core::lock_or_recover(state.failures);
  failures->push_back(DownloadFailure{item.url, item.path, std::move(message)});
}

bool folder_made(BatchState& state, const std::string& folder) {
  return core::lock_or_recover(state.folders_made)->contains(folder);
}

}  // namespace

std::optional<ItemFolder> item_folder(const DownloadItem& item, const std::string& batch_root) {
  const std::string& start = !item.root.empty() ? item.root : !batch_root.empty() ? batch_root : item.parent;
  const auto slash = item.path.rfind('/');
  if (start.empty() || slash == std::string::npos || slash == 0) return std::nullopt;
  return ItemFolder{start, item.path.substr(0, slash)};
}

void make_folders_ahead(BatchState& state) {
  for (const auto& item : state.items) {
    if (state.stop.is_cancelled() || state.cancel.is_cancelled()) break;
    auto where = item_folder(item, state.root);
    if (!where || folder_made(state, where->folder)) continue;
    // A folder that cannot be made is left to the worker, whose own attempt reports it.
    if (detail::make_folder(where->start, where->folder)) {
      core::lock_or_recover(state.folders_made)->insert(std::move(where->folder));
    }
  }
}

core::Task<void> download_worker(std::shared_ptr<BatchState> state, std::size_t lane) {
  const core::http::Client client = state->lanes.at(lane).client;
  for (;;) {
    auto permit = co_await state->semaphore.acquire(state->cancel);
    if (!permit) co_return;
    const std::size_t index = state->next_index.fetch_add(1);
    if (index >= state->count) co_return;  // the permit goes back with `permit`
    const DownloadItem& item = state->items[index];

    std::optional<LauncherError> failure;
    try {
      const std::string& root = item.root.empty() ? state->root : item.root;
      // The file's folder first, unless it was made ahead: on the blocking pool, since making folders is where a
      // file system serialises (on the parent folder's lock) and a lane thread held there would hold up its
      // other downloads. The outcome is not looked at: a folder that cannot be made shows up as the failure to
      // create the file, whose walk makes what is still missing.
      if (auto where = item_folder(item, state->root); where && !folder_made(*state, where->folder)) {
        auto made = co_await detail::create_folder(where->start, where->folder);
        if (made) core::lock_or_recover(state->folders_made)->insert(std::move(where->folder));
      }
      const ProgressFn progress = ProgressReporter(item.label, state);
      auto result = co_await download_one(client, item.url, item.path, progress, state->retry_base_ms,
                                          state->cancel, *state->clock, item.sha1, item.parent, FileWrites::Inline,
                                          item.executable.value_or(false), root,
                                          file_limit(item, state->max_file_bytes));
      if (result) continue;
      if (result.error().is_aborted()) co_return;
      failure = std::move(result.error());
    } catch (...) {
      // A download that ended abnormally did not deliver its file.
      failure = detail::background_task_failed();
    }
    record_failure(*state, item, std::move(*failure));
  }
}

}  // namespace mcl
