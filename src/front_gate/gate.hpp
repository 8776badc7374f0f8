#pragma once
// The front gate: the remote front end admits only a launcher that presents a front access token. The gate asks
// the backend for one with a request signed by the device key, puts it into the main window's web view as the
// session cookie `av_front` (HttpOnly, SameSite Lax, Secure for an https front end), sends the window to the
// front end, and keeps the cookie fresh for as long as the main window exists. Without a token the window stays
// on the page it shows, and the gate tries again at growing intervals (30, 60, 90, then 120 s; 60 s once healthy).
//
//     app::front_gate::FrontGate gate{backend, signer, window, clock, deadline, settings};
//     scope.spawn_on(private_runtime.executor(), [&] { return gate.run(frontend_url, purge); });
//
// The gate runs on a thread of its own (a private runtime of its module); the window's operations go through the
// UI queue and are awaited there. `front_access_deadline` is the expiry of the last cookie set, read by
// get_external_url.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "src/backend/backend.hpp"
#include "src/backend/front_gate.hpp"
#include "src/dispatch/handles.hpp"

namespace app::front_gate {

using backend::FrontGateSettings;
using backend::FrontToken;
using backend::FrontTokenSigner;

// The gate's view of the main window: what it asks the shell for, each answered on the UI thread and awaited.
class GateWindow {
 public:
  virtual ~GateWindow() = default;
  virtual core::Task<WindowResult<>> set_cookie(platform::shell::Cookie cookie) = 0;
  virtual core::Task<WindowResult<>> navigate(std::string url) = 0;
  // Any query of the window's state: fails once the window is gone.
  virtual core::Task<WindowResult<>> query() = 0;
  // Clears the web view's data once per new application version (the purge of the resilience area), then
  // resumes. Never fails.
  virtual core::Task<void> purge_on_upgrade() = 0;
};

// The window labelled `label` of `app`, reached through the UI queue. `purge` runs on the UI thread and calls its
// argument once it has finished (empty: nothing to purge).
std::unique_ptr<GateWindow> window_through_ui_queue(std::shared_ptr<AppHandle> app, std::string label,
                                                    std::function<void(std::function<void()>)> purge = {});

class FrontGate {
 public:
  FrontGate(backend::BackendConnection& backend, FrontTokenSigner signer, GateWindow& window, core::Clock& clock,
            std::atomic<std::int64_t>& deadline, FrontGateSettings settings);

  // fetch_front_token: at most 3 attempts, 2 s apart; none at once after a 4xx or 503 without a token.
  core::Task<std::optional<FrontToken>> fetch_front_token();
  // set_front_cookie: the access cookie for `host`; on success the deadline becomes the token's expiry.
  core::Task<bool> set_front_cookie(const std::string& host, bool secure, const FrontToken& token);
  // front_gate_thread's body: until the window is gone (or the awaiting task is cancelled).
  core::Task<void> run(std::string frontend_url);

  // The wait before the next cycle for a count of failed cycles.
  std::chrono::milliseconds delay_after(std::uint32_t failures) const;

 private:
  std::int64_t now_ms() const;

  backend::BackendConnection& backend_;
  FrontTokenSigner signer_;
  GateWindow& window_;
  core::Clock& clock_;
  std::atomic<std::int64_t>& deadline_;
  const FrontGateSettings settings_;
};

}  // namespace app::front_gate
