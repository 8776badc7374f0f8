/*
 * Downloads a single URL to a file with progress events, and looks for a file on a list of
 * mirrors. download_to_file makes the folder, opens the request and lets write_body move the body
 * to disk, then sorts the outcome: HTTP failures are both sent as an event and returned, while
 * cancellations and disk errors are only returned. The mirror search sends one HEAD request after
 * another and stops at the first hit. Both paths read the announced size through
 * parse_content_length.
 */
#include <fmt/format.h>

#include <limits>

#include "mc-launcher/download/engine.hpp"
#include "mc-launcher/download/file_io.hpp"

namespace mcl {

namespace {

// The first header of that name as received (names are lower case in responses).
std::optional<std::string> raw_header(const core::http::Response& head, std::string_view lower_name) {
  for (const auto& [name, value] : head.headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

// The client error's own text (without the underlying cause), with the URL it concerns.
std::string own_text(const core::http::Error& error) {
  // Unlike describe_http_error, this leaves out error.detail.
  if (error.url.empty()) return error.message;
  return fmt::format("{} (url: {})", error.message, error.url);
}

}  // namespace

// Returns 0 for a missing, malformed or overflowing value, so callers cannot tell those from a
// real length of 0.
std::uint64_t parse_content_length(const std::optional<std::string>& value) {
  if (!value) return 0;
  std::string_view v = *value;
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u != 9 && (u < 32 || u > 126)) return 0;
  }
  // One leading plus is accepted: "+42" gives 42, while "+" and "++42" give 0.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : v) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161, a final digit 5
    // gives exactly the 64-bit maximum, while a 6 lowers the bound to 1844674407370955160 and the
    // result is 0.
    if (n > (kMax - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

core::Task<std::expected<void, LauncherError>> download_to_file(const Downloader& downloader, std::string url,
                                                                std::string dir, std::string file_name,
                                                                std::string root) {
  using Result = std::expected<void, LauncherError>;
  // Copies: the caller's downloader only has to outlive the call, not be stable across threads.
  core::http::Client client = downloader.client;
  const EventSender events = downloader.event_sender;
  const core::CancellationToken token = downloader.cancel_token;
  const std::uint64_t max_bytes = downloader.max_file_bytes;

  auto fail_http = [&events](std::string text) -> Result {
    events.send(LauncherEvent::part_error(LauncherError::http(text)));
    return std::unexpected(LauncherError::http(std::move(text)));
  };

  if (auto made = co_await detail::create_folder(root, dir); !made) co_return std::unexpected(std::move(made.error()));
  const std::string destination = dir + "/" + file_name;

  core::http::Request request;
  request.url = url;
  // A server that stops sending must not hold the caller forever: the client's read time-out when it has a
  // shorter one, else kStreamReadTimeoutMs. A slow but steady transfer is never cut.
  core::http::Timeouts timeouts = client.options().timeouts;
  const auto limit = std::chrono::milliseconds(kStreamReadTimeoutMs);
  // A read time of zero or less counts as none set, so it gets the limit too.
  if (timeouts.read.count() <= 0 || timeouts.read > limit) timeouts.read = limit;
  timeouts.total = std::chrono::milliseconds(0);
  request.timeouts = timeouts;
  auto opened = co_await client.open(std::move(request), token);
  if (!opened) {
    // Cancelling can itself make the open fail, so the token is asked first; the caller then gets
    // an abort and no error event is sent.
    if (token.is_cancelled()) co_return std::unexpected(LauncherError::aborted());
    co_return fail_http(own_text(opened.error()));
  }
  core::http::BodyStream body = std::move(*opened);
  if (!body.head().ok()) co_return fail_http(fmt::format("HTTP {} for {}", body.status(), url));

  // Stays 0 when the server announces no usable length, and the progress events then carry a total
  // of 0.
  const std::uint64_t total = parse_content_length(raw_header(body.head(), "content-length"));
  std::uint64_t done = 0;
  // Captures locals by reference, which holds because write_body is awaited here before they go
  // out of scope.
  const ProgressFn report = [&](std::uint64_t n) {
    done += n;
    events.send(LauncherEvent::Progress{file_name, done, total});
  };
  // Without a `root` the walk starts at `dir`, which create_folder has already made.
  detail::DestinationSpec spec{destination, std::string(), false, std::nullopt, false, root.empty() ? dir : root};
  auto written = co_await write_body(body, std::move(spec), token, report, FileWrites::Pool, max_bytes);
  if (written) co_return Result{};
  // The failure is either a transport error, reported like a failed open, or a LauncherError from
  // the disk or a cancellation, which is returned without an event.
  if (auto* transport = std::get_if<core::http::Error>(&written.error())) {
    if (token.is_cancelled()) co_return std::unexpected(LauncherError::aborted());
    co_return fail_http(own_text(*transport));
  }
  co_return std::unexpected(std::get<LauncherError>(std::move(written.error())));
}

core::Task<std::optional<std::uint64_t>> head_probe(core::http::Client client, std::string url,
                                                    std::uint64_t timeout_ms, core::CancellationToken token) {
  core::http::Request request;
  request.method = "HEAD";
  request.url = std::move(url);
  // Clamped before the signed cast, so a huge timeout_ms cannot turn negative.
  const auto limit = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_ms, std::numeric_limits<std::int32_t>::max())));
  request.timeouts = core::http::Timeouts{limit, limit, limit};
  auto response = co_await client.send(std::move(request), std::move(token));
  // Only status 200 is a hit, not other 2xx answers. A hit without a usable length returns 0,
  // which is still a value and not nullopt.
  if (!response || response->status != 200) co_return std::nullopt;
  co_return parse_content_length(raw_header(*response, "content-length"));
}

core::Task<std::optional<MirrorHit>> find_on_mirrors(core::http::Client client, std::string path,
                                                     std::vector<std::string> bases) {
  // Order matters: the first base that answers wins, even if its size is unknown (0), and later
  // ones are not asked.
  for (const auto& base : bases) {
    std::string candidate = base + "/" + path;
    if (auto size = co_await head_probe(client, candidate, 10'000)) co_return MirrorHit{std::move(candidate), *size};
  }
  co_return std::nullopt;
}

}  // namespace mcl
