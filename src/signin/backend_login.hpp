#pragma once
// The backend login with the Microsoft identity, and what the account and device commands share with it.
//
// backend_login_microsoft logs the player in on the community backend with the Microsoft account stored for a
// Minecraft uuid, then registers the machine's hardware fingerprint under the backend session it got, with the
// signed device headers, registering the device key when the backend does not know it. It resolves with the
// backend's login reply or a LoginFailure; login_reply writes either as the page's reply, and renewal_of as the
// session restore's outcome. It writes nothing to the store and leaves the player session alone (the caller
// keeps the token and user of the reply). Its lasting effects: one request counted in the "microsoft-auth"
// bucket, the pending-login slot (emptied, or filled with the backend's reply when the backend asks for a device
// confirmation), and the device key and its registration.
//
// No log line or reply holds a token, a parked reply, a signature or a password.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"
#include "core/lock/lock.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "src/backend/backend.hpp"
#include "src/backend/session_restore.hpp"
#include "src/dispatch/handles.hpp"
#include "src/signin/device_key.hpp"
#include "src/signin/fingerprint.hpp"

namespace app::signin {

using core::json::Json;

// The process's parked backend login reply, waiting for a device confirmation.
class PendingLogin {
 public:
  void clear();
  void park(Json reply);
  // The parked reply's "token" when a reply is parked, is an object and its "token" is a text.
  std::optional<std::string> token() const;
  // Takes the parked reply out (the slot is then empty) when its "token" is `token`; otherwise leaves the slot
  // as it is and gives nothing.
  std::optional<Json> take_if_token(std::string_view token);

 private:
  mutable core::Guarded<std::optional<Json>> slot_;
};

// What the sign-in area's backend operations run with. Owned by the sign-in module for the whole run; tests make
// their own.
struct SigninServices {
  backend::BackendConnection& backend;
  DeviceKeys& keys;
  FingerprintSources fingerprint;
  core::Clock& clock;  // the retry policies' and the jitter's sleeps
  // The jitter pause (backend::jittered_pause of the build's clock).
  std::function<std::chrono::milliseconds()> jitter;
  PendingLogin& pending;
  // Ends the waits of the area's calls at shutdown.
  core::CancellationToken cancel;
};

// The jitter of the build: from the wall clock of `clock`.
std::function<std::chrono::milliseconds()> wall_clock_jitter(const core::Clock& clock);

// A retry policy of with_retry.
struct RetryPolicy {
  std::string name;  // in the final-failure line
  std::uint64_t base_ms = 2000;
  std::uint64_t max_ms = 15000;
  std::uint32_t retries = 0;
};
inline const RetryPolicy kMicrosoftLoginPolicy{"microsoft-login", 2000, 15000, 10};
inline const RetryPolicy kMicrosoftCheckPolicy{"microsoft-check", 2000, 15000, 3};

// One backend request as with_retry repeats it.
struct BackendCall {
  std::string method;
  std::string path;
  std::optional<std::string> token;
  std::optional<Json> body;
};

// The local Microsoft account of a Minecraft uuid: the first stored account whose uuid is that text byte for byte,
// its Minecraft access token (a non-empty text) and the Microsoft data {email, name, gamertag, xuid}.
struct LocalMicrosoftAccount {
  std::string access_token;
  Json microsoft_data;
};
std::optional<LocalMicrosoftAccount> load_local_microsoft_account(StoreState& store, std::string_view uuid);

// The wait before attempt k + 1: min(max, base * 2^k), a product too large counting as above max.
std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t k);
// Whether a failure is repeated: retryable, or its message mentions a rate limit (backend::rate_limit_mention).
bool is_rate_limited(const backend::BackendError& error);

// Sends the request up to retries + 1 times while the failure is rate limited, waiting retry_delay_ms between
// attempts ("[Retry] Tentative <n>/<total> - Attente de <d>ms..."); the first success, or the last failure
// ("[Auth] [trace] echec <policy>: <message>").
core::Task<std::expected<Json, backend::BackendError>> with_retry(SigninServices& services, const RetryPolicy& policy,
                                                                   BackendCall call);

// Sleeps for the jitter pause.
core::Task<void> jitter_pause(SigninServices& services);

// A rate-limited failure: too_many_microsoft_requests(); any other: its message, and its code when it has one.
Json backend_error_reply(const backend::BackendError& error);

// The device-key registration under backend token `token`: Ok, Banned, Refused (the key is refused) or
// Unavailable (no usable answer).
core::Task<HwidOutcome> register_device_key(SigninServices& services, std::string token, HardwareInfo components);

// Why the backend login failed.
struct LoginFailure {
  enum class Kind {
    NoLocalAccount,        // the payload names no stored Microsoft account
    Backend,               // the login request failed
    ConfirmationRequired,  // the backend asks to confirm the machine (the login is parked)
    Banned,                // the machine is banned
  };
  Kind kind = Kind::Backend;
  std::string error;                  // the text for the player
  std::optional<std::string> code;    // Backend: the error's code, "TOO_MANY_REQUESTS" for a rate limit
  bool transient = false;             // Backend: no answer, or a status of 500 or more
  std::optional<std::string> reason;  // Banned: the backend's reason, when it gave one

  // A failure of a kind that carries only its text.
  static LoginFailure of(Kind kind, std::string error) {
    LoginFailure out;
    out.kind = kind;
    out.error = std::move(error);
    return out;
  }
  bool operator==(const LoginFailure&) const = default;
};

// The failure of a login request: the rate-limit text with code "TOO_MANY_REQUESTS" when rate limited (as
// backend_error_reply), else its message and code; transient without a status or with one of 500 or more.
LoginFailure login_failure_of(const backend::BackendError& error);

// The backend login of the stored Microsoft account of `minecraft_uuid` (none: no account to log in with): the
// backend's login reply, or the failure.
core::Task<std::expected<Json, LoginFailure>> backend_login_microsoft(SigninServices& services, StoreState& store,
                                                                      std::optional<std::string> minecraft_uuid);

// The page's reply to a login: {"success": true, "data": the backend's reply}, or {"success": false, "error"}
// with "code" and "transient" (a failed request), "device": "confirmation_required" (a confirmation), or
// "reason" (a ban, null without one).
Json login_reply(const std::expected<Json, LoginFailure>& login);

// What the session restore takes of a login: the reply's "token" (a text) and "user", or a failure carrying the
// login's text, code and transience (a reply without them: a failure without a text).
std::expected<backend::RenewedBackendSession, backend::BackendLoginFailure> renewal_of(
    std::expected<Json, LoginFailure> login);

// Body of login_microsoft_account: the login of the payload's "minecraftUuid" (when it is a text), as the page's
// reply (login_reply).
core::Task<Json> login_microsoft_account(SigninServices& services, StoreState& store, const Json& payload);

// {"success": false, "error": error}: the failure reply of the area's commands.
Json failure_text(std::string error);

// The backend session token (the auth-data entry "corv_token"), read on the blocking pool; none when absent or
// unreadable (an empty text is given as it is).
core::Task<std::optional<std::string>> read_session_token(StoreState& store);

// "[Auth] [trace] echec <label>: <detail>" at warning level.
void log_trace_failure(std::string_view label, std::string_view detail);

}  // namespace app::signin
