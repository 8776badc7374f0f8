/*
 * Carries an update from the feed to the program file. `build` validates the settings and parses
 * the key once, so an existing updater has a readable key and an acceptable feed address. `check`
 * fetches the feed and leaves its reading to read_update_feed; `download` collects the package in
 * memory under a size cap and returns it only after its signature verifies; `install` writes those
 * bytes over the program. The steps keep no state between them: the caller carries the record and
 * the package from one to the next.
 */
#include "src/update/self_updater.hpp"

#include <charconv>
#include <memory>
#include <span>
#include <utility>

#include "core/text/semver.hpp"
#include "platform/self_update/self_update.hpp"
#include "src/shell/config.hpp"
#include "update_build_settings.hpp"

namespace app::update {

const std::uint64_t kMaxPackageBytes = build_settings::kMaxPackageBytes;

namespace {

constexpr std::string_view kKeyNotConfigured = "update public key not configured";

// "404 Not Found"; a code without a standard phrase says so.
std::string status_text(long status) {
  const std::string_view reason = core::http::reason_phrase(status).value_or("<unknown status code>");
  return std::to_string(status) + " " + std::string(reason);
}

// The Content-Length header as a decimal 64-bit number; nullopt when absent or not such a number.
std::optional<std::uint64_t> announced_length(const core::http::Response& head) {
  const auto header = head.header("content-length");
  if (!header || header->empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars takes no leading space or sign and reports overflow through `ec`; comparing `end`
  // refuses trailing characters, so "123" is read while "123abc" and "+123" are not. Nullopt only
  // means the size is unknown, and the download then relies on its running count.
  const auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), value);
  if (ec != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return value;
}

}  // namespace

// The user agent is built from the member `current_version_`, because the parameter has already
// been moved from. This relies on `current_version_` being declared before `client_`, since
// members are initialised in declaration order.
SelfUpdater::SelfUpdater(const UpdaterConfig& config, std::string current_version, MinisignKey key)
    : config_(config),
      current_version_(std::move(current_version)),
      key_(key),
      client_(core::shared_runtime().executor(),
              core::http::ClientOptions{.user_agent = std::string(shell::kProductName) + "/" + current_version_,
                                        .default_headers = {},
                                        .timeouts = {},
                                        .max_connections_per_host = 0,
                                        .ca_file = std::nullopt}) {}

// The constructor is private, so updaters are first made here, after these checks. Only the first
// endpoint is tested, which is also the only one `check` asks.
std::expected<SelfUpdater, UpdateError> SelfUpdater::build(const UpdaterConfig& config, std::string current_version) {
  auto not_configured = [](std::string text) {
    return std::unexpected(UpdateError{UpdateError::Kind::NotConfigured, std::move(text)});
  };
  if (config.settings.pubkey.empty()) return not_configured(std::string(kKeyNotConfigured));
  auto key = read_minisign_key(config.settings.pubkey);
  if (!key) return not_configured(std::string(kKeyNotConfigured) + ": " + key.error());
  if (config.settings.endpoints.empty()) return not_configured("update feed not configured");
  if (!acceptable_update_url(config.settings.endpoints.front(), config.allow_loopback_http)) {
    return not_configured("update feed address is not https");
  }
  return SelfUpdater(config, std::move(current_version), *key);
}

// The configuration and the version text are read again after the response arrives, so the updater
// must stay alive until the task ends.
core::Task<std::expected<std::optional<UpdateRecord>, UpdateError>> SelfUpdater::check(
    core::CancellationToken token) const {
  using Outcome = std::expected<std::optional<UpdateRecord>, UpdateError>;
  auto feed_error = [](std::string text) { return Outcome(std::unexpect, UpdateError::Kind::Feed, std::move(text)); };
  // Parsed before the request: without a valid running version there is nothing to compare the
  // feed with, and no request is made.
  const auto current = core::text::SemVer::parse(current_version_);
  if (!current) co_return feed_error("running version \"" + current_version_ + "\" is not a semantic version");

  core::http::Request request;
  request.url = config_.settings.endpoints.front();
  request.headers = {{"Accept", "application/json"}};
  request.timeouts = config_.feed_timeouts;
  core::http::Client client = client_;
  auto response = co_await client.send(std::move(request), std::move(token));
  if (!response) co_return feed_error("update feed request failed: " + response.error().to_string());
  if (!response->ok()) co_return feed_error("update feed request failed with status: " + status_text(response->status));
  auto read = read_update_feed(response->body, *current, current_version_, config_.allow_loopback_http);
  if (!read) co_return feed_error(std::move(read.error()));
  co_return std::move(*read);
}

core::Task<std::expected<std::string, UpdateError>> SelfUpdater::download(const UpdateRecord& record,
                                                                          ChunkCallback on_chunk,
                                                                          core::CancellationToken token) const {
  using Outcome = std::expected<std::string, UpdateError>;
  using Kind = UpdateError::Kind;
  // Copies: the caller's record and this updater may go while the transfer runs.
  const std::string url = record.download_url;
  const std::string signature = record.signature;
  const MinisignKey key = key_;
  core::http::Client client = client_;
  // The feed reader applies the same rule, but the record comes from the caller, so it is tested
  // again right before use.
  if (!acceptable_update_url(url, config_.allow_loopback_http)) {
    co_return Outcome(std::unexpect, Kind::Download, "update package address is not https");
  }

  core::http::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.timeouts = config_.download_timeouts;
  auto opened = co_await client.open(std::move(request), token);
  if (!opened) co_return Outcome(std::unexpect, Kind::Download, opened.error().to_string());
  core::http::BodyStream stream = std::move(*opened);
  if (!stream.head().ok()) {
    co_return Outcome(std::unexpect, Kind::Download,
                      "Download request failed with status: " + status_text(stream.status()));
  }
  const std::optional<std::uint64_t> total = announced_length(stream.head());
  const std::uint64_t cap = config_.max_package_bytes;
  const std::string too_large = "update package larger than " + std::to_string(cap) + " bytes";
  // An announced size over the cap is refused before any of the body is read; one equal to the cap
  // is allowed.
  if (total && *total > cap) co_return Outcome(std::unexpect, Kind::TooLarge, too_large);

  std::string package;
  // Reserves at most 1 << 30 bytes (1 GiB), so an announced number alone cannot claim more memory
  // than that; a larger package within the cap still grows as it arrives.
  if (total) package.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*total, std::uint64_t{1} << 30)));
  for (;;) {
    auto piece = co_await stream.next(token);
    if (!piece) co_return Outcome(std::unexpect, Kind::Download, piece.error().to_string());
    // A successful result without a piece marks the end of the body.
    if (!*piece) break;
    // Catches a body with a missing or too small Content-Length. The package never exceeds the
    // cap, so the subtraction cannot wrap, which adding the sizes might. With a cap of 100 and 90
    // bytes held, a piece of 10 is taken and one of 11 is refused.
    if ((*piece)->size() > cap - package.size()) co_return Outcome(std::unexpect, Kind::TooLarge, too_large);
    package += **piece;
    if (on_chunk) on_chunk((*piece)->size(), total);
  }

  // Hashing and verifying a whole program is blocking work.
  auto held = std::make_shared<std::string>(std::move(package));
  auto verify = [key, signature, held] {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(held->data()), held->size());
    return verify_minisign(key, signature, bytes);
  };
  auto verified = co_await core::run_blocking(std::move(verify));
  if (!verified) co_return Outcome(std::unexpect, Kind::BadSignature, "update signature invalid: " + verified.error());
  // The job has returned: nothing reads the bytes any more.
  co_return std::move(*held);
}

// The signature is not checked again here, so `package` has to be the bytes that `download`
// returned, unchanged.
std::expected<void, UpdateError> SelfUpdater::install(const UpdateRecord&, std::string_view package) const {
  auto failed = [](std::string reason) {
    return std::unexpected(UpdateError{UpdateError::Kind::Install, "update install failed: " + reason});
  };
  std::filesystem::path program = config_.program;
  // An empty path means the running program, looked up at install time; a configured path is used
  // as given.
  if (program.empty()) {
    auto running = platform::running_program();
    if (!running) return failed("the program file is unknown");
    program = std::move(*running);
  }
  if (auto replaced = platform::replace_program(program, package); !replaced) return failed(replaced.error());
  return {};
}

}  // namespace app::update
