#pragma once
// The front gate: the remote front end admits only a launcher that presents a front access token. The gate asks
// the backend for one with a request signed by the device key, puts it into the main window's web view as the
// session cookie `av_front` (HttpOnly, SameSite Lax, Secure for an https front end), sends the window to the
// front end, and keeps the cookie fresh for as long as the main window exists. Without a token the window stays
// on the page it shows, and the gate tries again at growing intervals (30, 60, 90, then 120 s; 60 s once healthy).
//
//     app::backend::FrontGate gate{backend, signer, window, clock, deadline, settings};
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
#include <string_view>

#include "core/json/json.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "src/backend/backend.hpp"
#include "src/backend/front_token.hpp"
#include "src/dispatch/handles.hpp"

namespace app::backend {

inline constexpr std::string_view kFrontTokenPath = "/api/launcher-client/front-token";
inline constexpr std::string_view kFrontCookieName = "av_front";

// What the device key gives a token request: its public key as the backend knows it, and its signature of the
// message (front_signed_message) for one timestamp and nonce.
struct DeviceSignature {
  std::string public_key;
  std::string signature;  // 128 lower-case hexadecimal characters
};
using FrontTokenSigner = std::function<DeviceSignature(std::int64_t timestamp, const std::string& nonce)>;

// The message a token request signs: the front-token tag line (14 bytes, ending in a line feed), the timestamp in
// decimal, "." and the nonce.
std::string front_signed_message(std::string_view tag_line, std::int64_t timestamp, std::string_view nonce);
// 16 random bytes in lower-case hexadecimal.
std::string new_nonce();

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

struct FrontGateSettings {
  std::string tag_line;  // the front-token tag line of the build, line feed included
  std::chrono::milliseconds attempt_pause{2000};     // between the attempts of one fetch
  std::chrono::milliseconds healthy_interval{60000};  // between checks while admitted
  std::chrono::milliseconds failure_step{30000};     // × failures (1 to 3)
  std::chrono::milliseconds failure_cap{120000};     // from 4 failures on
  std::chrono::milliseconds refresh_margin{900000};  // refresh once this little is left
  std::chrono::milliseconds default_lifetime{1800000};
};

class FrontGate {
 public:
  FrontGate(BackendConnection& backend, FrontTokenSigner signer, GateWindow& window, core::Clock& clock,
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

  BackendConnection& backend_;
  FrontTokenSigner signer_;
  GateWindow& window_;
  core::Clock& clock_;
  std::atomic<std::int64_t>& deadline_;
  const FrontGateSettings settings_;
};

// Milliseconds since the Unix epoch of a wall-clock time; 0 before the epoch.
std::int64_t unix_millis(std::chrono::system_clock::time_point time);

}  // namespace app::backend
