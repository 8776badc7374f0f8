/*
 * Obtains a front access token, sets it as a cookie in the main window and renews it before it
 * expires. run() drives the cycle: fetch_front_token() sends the signed request,
 * set_front_cookie() hands the token to the window and publishes its expiry in the shared
 * deadline, and delay_after() spaces the next cycle by the failures so far. The cookie has to be
 * in place before the window navigates, or the front end would refuse it. Window operations run as
 * UI-thread jobs whose outcomes return over channels.
 */
#include "src/backend/front_gate.hpp"

#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/crypto/crypto.hpp"
#include "core/runtime/channel.hpp"
#include "platform/shell/url.hpp"

namespace app::backend {

namespace {

using core::json::Json;
using core::json::OrderedJson;

constexpr int kAttempts = 3;

// The main window reached through the UI queue: each operation is a job of the UI thread whose outcome comes back
// on a channel. A job the shell drops (the application is going) closes the channel: the window is then gone.
class UiQueueWindow final : public GateWindow {
 public:
  UiQueueWindow(std::shared_ptr<AppHandle> app, std::string label, std::function<void(std::function<void()>)> purge)
      : app_(std::move(app)), label_(std::move(label)), purge_(std::move(purge)) {}

  core::Task<WindowResult<>> set_cookie(platform::shell::Cookie cookie) override {
    auto op = [cookie = std::move(cookie)](Window& window, core::Sender<WindowResult<>> answer) {
      // The outcome arrives in a callback, so the sender is copied into it and stays alive until
      // the shell answers.
      window.set_cookie(cookie, [answer](WindowResult<> outcome) { answer.send(std::move(outcome)); });
    };
    return ask(std::move(op));
  }

  core::Task<WindowResult<>> navigate(std::string url) override {
    auto op = [url = std::move(url)](Window& window, core::Sender<WindowResult<>> answer) {
      answer.send(window.navigate(url));
    };
    return ask(std::move(op));
  }

  core::Task<WindowResult<>> query() override {
    auto op = [](Window& window, core::Sender<WindowResult<>> answer) {
      // Only the success of the call counts; a window that exists but is hidden still answers as
      // alive.
      auto visible = window.is_visible();
      answer.send(visible ? WindowResult<>{} : WindowResult<>(std::unexpected(visible.error())));
    };
    return ask(std::move(op));
  }

  core::Task<void> purge_on_upgrade() override {
    if (!purge_) co_return;
    auto channel = core::make_channel<bool>();
    // The job owns copies of the purge function and the sender, so it needs nothing from this
    // object when the UI thread gets to it.
    auto job = [purge = purge_, sender = std::move(channel.first)](AppHandle&) {
      purge([sender] { sender.send(true); });
    };
    app_->run_on_ui_thread(std::move(job));
    (void)co_await channel.second.recv();
  }

 private:
  template <class Op>
  core::Task<WindowResult<>> ask(Op op) {
    auto channel = core::make_channel<WindowResult<>>();
    // The window is looked up by label when the job runs, not when it is queued, so one closed in
    // between gives window_closed() instead of a stale handle.
    auto job = [label = label_, op = std::move(op), sender = std::move(channel.first)](AppHandle& ui) {
      auto window = ui.get_window(label);
      if (!window) {
        sender.send(std::unexpected(platform::shell::window_closed()));
        return;
      }
      op(*window, sender);
    };
    app_->run_on_ui_thread(std::move(job));
    std::optional<WindowResult<>> outcome = co_await channel.second.recv();
    if (!outcome) co_return std::unexpected(platform::shell::window_closed());
    co_return std::move(*outcome);
  }

  std::shared_ptr<AppHandle> app_;
  std::string label_;
  std::function<void(std::function<void()>)> purge_;
};

// These statuses end the current fetch only; run() counts one failure and fetches again after its
// delay. Other refusals, such as 500 or a 200 without a usable token, use up the remaining
// attempts first.
bool refused_for_good(std::uint16_t status) { return (status >= 400 && status <= 499) || status == 503; }

}  // namespace

std::int64_t unix_millis(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

// For example, timestamp 1700000000000 and nonce "ab" put "1700000000000.ab" right after the tag
// line.
std::string front_signed_message(std::string_view tag_line, std::int64_t timestamp, std::string_view nonce) {
  std::string message(tag_line);
  message += std::to_string(timestamp);
  message += '.';
  message += nonce;
  return message;
}

std::string new_nonce() { return core::crypto::to_hex(core::crypto::random_bytes(16)); }

std::unique_ptr<GateWindow> window_through_ui_queue(std::shared_ptr<AppHandle> app, std::string label,
                                                    std::function<void(std::function<void()>)> purge) {
  return std::make_unique<UiQueueWindow>(std::move(app), std::move(label), std::move(purge));
}

// The backend, window, clock and deadline are kept by reference and must outlive the gate.
FrontGate::FrontGate(BackendConnection& backend, FrontTokenSigner signer, GateWindow& window, core::Clock& clock,
                     std::atomic<std::int64_t>& deadline, FrontGateSettings settings)
    : backend_(backend),
      signer_(std::move(signer)),
      window_(window),
      clock_(clock),
      deadline_(deadline),
      settings_(std::move(settings)) {}

std::int64_t FrontGate::now_ms() const { return unix_millis(clock_.wall_now()); }

std::chrono::milliseconds FrontGate::delay_after(std::uint32_t failures) const {
  if (failures == 0) return settings_.healthy_interval;
  // The step is multiplied by 3 at most, so a long run of failures cannot overflow the delay.
  if (failures <= 3) return settings_.failure_step * failures;
  return settings_.failure_cap;
}

core::Task<std::optional<FrontToken>> FrontGate::fetch_front_token() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The pause comes before the second and third attempts only; an interrupted sleep gives up the
    // whole fetch.
    if (attempt > 0 && !co_await clock_.sleep_for(settings_.attempt_pause)) co_return std::nullopt;

    // Each attempt takes a new timestamp and nonce. The same two values go to the signer and into
    // the body, since the signature covers exactly them.
    const std::int64_t timestamp = now_ms();
    const std::string nonce = new_nonce();
    const DeviceSignature signed_by = signer_(timestamp, nonce);
    OrderedJson request_body;
    request_body["publicKey"] = signed_by.public_key;
    request_body["timestamp"] = timestamp;
    request_body["nonce"] = nonce;
    request_body["signature"] = signed_by.signature;

    core::http::Request request;
    request.method = "POST";
    request.url = backend_.url(kFrontTokenPath);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = request_body.dump();
    // The signed body is for the backend alone: a redirect elsewhere would replay it there.
    request.same_origin_redirects = true;
    auto sent = backend_.client().send(std::move(request));
    core::http::Result<core::http::Response> reply = co_await std::move(sent);
    if (!reply) {
      spdlog::warn("[front] jeton injoignable : {}", reply.error().to_string());
      continue;
    }
    const auto status = static_cast<std::uint16_t>(reply->status);
    auto parsed = core::json::parse(reply->body);
    // A body that is not JSON becomes null, which parse_front_token() refuses like any other
    // non-object.
    const Json body = parsed ? std::move(*parsed) : Json(nullptr);
    // The clock is read again after the reply, so a default expiry counts from its arrival, not
    // from the sending of the request.
    if (auto token = parse_front_token(status, body, now_ms())) co_return token;
    spdlog::warn("[front] jeton refuse ({})", status);
    if (refused_for_good(status)) co_return std::nullopt;
  }
  co_return std::nullopt;
}

core::Task<bool> FrontGate::set_front_cookie(const std::string& host, bool secure, const FrontToken& token) {
  platform::shell::Cookie cookie;
  cookie.name = std::string(kFrontCookieName);
  cookie.value = token.token;
  cookie.domain = host;
  cookie.path = "/";
  cookie.secure = secure;
  cookie.http_only = true;
  cookie.same_site = platform::shell::SameSite::Lax;
  auto setting = window_.set_cookie(std::move(cookie));
  WindowResult<> set = co_await std::move(setting);
  if (!set) {
    spdlog::error("[front] cookie d'acces non pose : {}", set.error().message);
    co_return false;
  }
  // Stored only once the window has accepted the cookie, so a failed set leaves the previous
  // deadline standing. Relaxed order is enough because no other data is published with the value.
  deadline_.store(token.expires_at, std::memory_order_relaxed);
  co_return true;
}

core::Task<void> FrontGate::run(std::string frontend_url) {
  deadline_.store(0, std::memory_order_relaxed);
  // The purge has to finish before the first cookie is set, since clearing the web view's data
  // later could remove that cookie.
  co_await window_.purge_on_upgrade();

  const auto scheme = platform::shell::url_scheme(frontend_url);
  const auto host = platform::shell::url_host(frontend_url);
  if (!scheme || !host) {
    spdlog::error("[front] URL frontend invalide");
    co_return;
  }
  if (host->empty()) {
    spdlog::error("[front] URL frontend sans hote");
    co_return;
  }
  const bool secure = *scheme == "https";

  std::uint32_t failures = 0;
  bool admitted = false;
  std::int64_t expires_at = 0;
  auto count_failure = [&failures] {
    // Stops at the maximum: wrapping round to 0 would make delay_after() choose the healthy
    // interval.
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  };

  // The first cycle.
  auto first = fetch_front_token();
  std::optional<FrontToken> token = co_await std::move(first);
  if (!token) {
    spdlog::warn("[front] aucun jeton d'acces obtenu : attente sur la page locale");
    failures = 1;
  } else {
    auto setting = set_front_cookie(*host, secure, *token);
    if (co_await std::move(setting)) {
      auto navigating = window_.navigate(frontend_url);
      if (WindowResult<> navigated = co_await std::move(navigating); !navigated) {
        spdlog::error("[front] navigation vers le frontend impossible : {}", navigated.error().message);
      }
      expires_at = token->expires_at;
      admitted = true;
    } else {
      failures = 1;
    }
  }

  for (;;) {
    const auto delay = delay_after(failures);
    if (!co_await clock_.sleep_for(delay)) co_return;
    // Asked before any token request, so a closed window ends the gate without another call to the
    // backend.
    auto querying = window_.query();
    if (WindowResult<> alive = co_await std::move(querying); !alive) co_return;
    // With the default margin of 900000 ms, a token lasting 1800000 ms is left alone until 15
    // minutes or less remain. After a failed refresh the old expiry stays, so the next cycle
    // passes this test and tries again.
    if (admitted && expires_at - now_ms() > settings_.refresh_margin.count()) continue;

    auto refreshing = fetch_front_token();
    token = co_await std::move(refreshing);
    if (!token) {
      count_failure();
      continue;
    }
    auto setting = set_front_cookie(*host, secure, *token);
    if (!co_await std::move(setting)) {
      count_failure();
      continue;
    }
    expires_at = token->expires_at;
    // Only a window still waiting on its earlier page is sent to the front end; one already
    // admitted just gets the new cookie, without losing the page it shows.
    if (!admitted) {
      auto navigating = window_.navigate(frontend_url);
      if (WindowResult<> navigated = co_await std::move(navigating); !navigated) {
        spdlog::error("[front] reprise du frontend impossible : {}", navigated.error().message);
      }
    }
    // Reached only when both the token and its cookie succeeded, which brings the delay back to
    // the healthy interval.
    failures = 0;
    admitted = true;
  }
}

}  // namespace app::backend
