/*
 * Logs the player in on the backend with a stored Microsoft account, then reports the machine's
 * hardware under the token that login returned. The account is read on the blocking pool, the
 * pending slot is emptied, the local limiter and the jitter are waited out, and with_retry sends
 * the login. What hardware_step gives then decides whether the reply is returned, parked for a
 * device confirmation or replaced by a ban. Failures travel as LoginFailure values until
 * login_reply or renewal_of reshapes them. The store and the pending slot are reached under their
 * locks, and none of these locks is held across a co_await.
 */
#include "src/signin/backend_login.hpp"

#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/backend/replies.hpp"
#include "src/dispatch/command_error.hpp"
#include "src/store/operations.hpp"
#include "src/store/protected_values.hpp"

namespace app::signin {

using core::json::member;
using core::json::member_is;

namespace {

constexpr std::string_view kLoginPath = "/api/auth/login-microsoft";
constexpr std::string_view kHwidPath = "/api/launcher-client/hwid";
constexpr std::string_view kDeviceKeyPath = "/api/launcher-client/device-key";
// The backend login's failure when the page names a uuid no stored Microsoft account has.
constexpr std::string_view kLoginAccountMissing = "Compte Microsoft local absent : reconnectez-vous avec Microsoft";
// Counts the hardware posts of one login: after either of the first two a key registration may
// follow, while the third answer is final.
constexpr int kHwidTries = 3;


// Sleeps on the area's clock, ending early at shutdown.
core::Task<void> pause(SigninServices& services, std::chrono::milliseconds delay) {
  (void)co_await services.clock.sleep_for(delay, services.cancel);
}

}  // namespace

void PendingLogin::clear() { core::lock_or_recover(slot_)->reset(); }

// There is one slot, so a newly parked reply replaces an older one that was still waiting.
void PendingLogin::park(Json reply) { *core::lock_or_recover(slot_) = std::move(reply); }

// Gives a copy and leaves the reply parked. The slot can change once the lock is released, so a
// later claim has to go through take_if_token with this copy.
std::optional<std::string> PendingLogin::token() const {
  auto slot = core::lock_or_recover(slot_);
  if (!*slot) return std::nullopt;
  const Json* token = member(**slot, "token");
  if (token == nullptr || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

// The comparison and the removal happen under one lock, so no other login can be parked between
// them and taken by mistake.
std::optional<Json> PendingLogin::take_if_token(std::string_view token) {
  auto slot = core::lock_or_recover(slot_);
  if (!*slot || !member_is(**slot, "token", token)) return std::nullopt;
  // A plain move would leave the optional engaged with a moved-from value; the exchange really
  // empties the slot.
  return std::exchange(*slot, std::nullopt);
}

Json failure_text(std::string error) { return failure_reply(CommandError::text(std::move(error))); }

// The store lock is taken inside the pool job, so waiting for it does not hold up the coroutine's
// own thread. The job keeps a reference, so the store must outlive the call.
core::Task<std::optional<std::string>> read_session_token(StoreState& store) {
  auto read = [&store] { return store::get_auth_value(*core::lock_or_recover(store), "corv_token"); };
  co_return co_await core::run_blocking(std::move(read));
}

void log_trace_failure(std::string_view label, std::string_view detail) {
  spdlog::warn("[Auth] [trace] echec {}: {}", label, detail);
}

// The returned function holds a reference to the clock, which must therefore outlive it.
std::function<std::chrono::milliseconds()> wall_clock_jitter(const core::Clock& clock) {
  return [&clock] { return backend::jittered_pause(clock); };
}

std::optional<LocalMicrosoftAccount> load_local_microsoft_account(StoreState& store, std::string_view uuid) {
  std::optional<store::UserAccount> found;
  {
    // The lock covers only the search and the copy; the checks below work on the copy.
    auto held = core::lock_or_recover(store);
    for (const auto& account : held->data.userAccounts) {
      if (account.uuid && *account.uuid == uuid) {
        // With a protector the copy has its protected values opened, without one the account is
        // taken as stored. The stored account itself is not changed.
        found = held->protector ? store::unprotected_account_copy(*held->protector, account) : account;
        break;
      }
    }
  }
  // The search stopped at the first matching uuid, so when that account has no usable token the
  // result is none, even if a later account has the same uuid.
  if (!found) return std::nullopt;
  const auto token = found->extra.find("access_token");
  if (token == found->extra.end() || !token->second.is_string() || token->second.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  // Both start as null so that the keys are present in the Microsoft data even without an Xbox
  // account.
  Json gamertag = nullptr;
  Json xuid = nullptr;
  if (const auto xbox = found->extra.find("xboxAccount"); xbox != found->extra.end() && xbox->second.is_object()) {
    if (const Json* g = member(xbox->second, "gamertag")) gamertag = *g;
    if (const Json* x = member(xbox->second, "xuid")) xuid = *x;
  }
  return LocalMicrosoftAccount{
      token->second.get<std::string>(),
      Json{{"email", found->email}, {"name", found->username}, {"gamertag", std::move(gamertag)}, {"xuid", std::move(xuid)}}};
}

std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t k) {
  // Shifting a 64-bit value by 64 or more is undefined, so such a k goes straight to the maximum.
  if (k >= 64) return policy.max_ms;
  const std::uint64_t factor = std::uint64_t{1} << k;
  // The division tests for overflow before multiplying, as a wrapped product could come out as a
  // very short wait. With base 2000 and maximum 15000, k = 0, 1, 2 give 2000, 4000 and 8000 ms,
  // and k = 3 gives 16000, cut to 15000.
  if (policy.base_ms != 0 && factor > std::numeric_limits<std::uint64_t>::max() / policy.base_ms) return policy.max_ms;
  return std::min(policy.max_ms, policy.base_ms * factor);
}

bool is_rate_limited(const backend::BackendError& error) {
  const backend::RateLimitMention mention = backend::rate_limit_mention(error.message);
  // Either kind of mention is enough for a retry, whereas login_failure_of goes by the retryable
  // flag and the code mention alone.
  return error.retryable || mention.code || mention.status;
}

// The policy is held by reference across the waits, so it must outlive the task. With
// kMicrosoftLoginPolicy the ten waits add up to 2 + 4 + 8 + 7 * 15 = 119 seconds at most, besides
// the requests themselves.
core::Task<std::expected<Json, backend::BackendError>> with_retry(SigninServices& services, const RetryPolicy& policy,
                                                                   BackendCall call) {
  for (std::uint32_t k = 0;; ++k) {
    auto outcome = co_await services.backend.request(call.method, call.path, call.token, call.body, services.cancel);
    if (outcome) co_return outcome;
    // A failure that is not rate limited ends the loop at once. If shutdown cuts a pause short,
    // one more request is made with the cancelled token, and this check then stops the repetition.
    if (k < policy.retries && is_rate_limited(outcome.error()) && !services.cancel.is_cancelled()) {
      const std::uint64_t delay = retry_delay_ms(policy, k);
      spdlog::warn("[Retry] Tentative {}/{} - Attente de {}ms...", k + 1, policy.retries + 1, delay);
      co_await pause(services, std::chrono::milliseconds(delay));
      continue;
    }
    log_trace_failure(policy.name, outcome.error().message);
    co_return outcome;
  }
}

core::Task<void> jitter_pause(SigninServices& services) {
  // Calling an empty std::function throws, so services without a jitter source wait a fixed
  // second.
  const auto delay = services.jitter ? services.jitter() : std::chrono::milliseconds(1000);
  co_await pause(services, delay);
}

Json backend_error_reply(const backend::BackendError& error) {
  // Going through login_failure_of gives the other commands the same text and code as a failed
  // login; its transient flag is not passed on.
  LoginFailure failure = login_failure_of(error);
  Json reply = failure_text(std::move(failure.error));
  if (failure.code) reply["code"] = std::move(*failure.code);
  return reply;
}

core::Task<HwidOutcome> register_device_key(SigninServices& services, std::string token, HardwareInfo components) {
  const auto key = services.keys.get();  // this key for the whole registration, whatever happens meanwhile
  if (key->ephemeral) {
    spdlog::warn("[HWID] cle d'appareil ephemere : enregistrement valable pour cette session seulement");
  }
  auto body = serialize_device_key_request(key->public_key, components);
  if (!body) co_return HwidOutcome{HwidOutcomeKind::Unavailable, std::nullopt};
  auto answer = co_await services.backend.post_signed(std::move(*body), std::string(kDeviceKeyPath), std::move(token),
                                                      {}, services.cancel);
  if (!answer) {
    spdlog::warn("[HWID] enregistrement de la cle injoignable: {}", answer.error().message);
    co_return HwidOutcome{HwidOutcomeKind::Unavailable, std::nullopt};
  }
  if (answer->status >= 200 && answer->status <= 299) {
    spdlog::info("[HWID] cle d'appareil enregistree");
    co_return HwidOutcome{};
  }
  // Only a ban is taken from the shared classification. Otherwise a 403 with exactly this error
  // text means the key is refused, which lets hardware_step try a new key, and other answers count
  // as Unavailable.
  HwidOutcome outcome = classify_hwid_response(answer->status, answer->body);
  if (outcome.kind != HwidOutcomeKind::Banned) {
    outcome = HwidOutcome{answer->status == 403 && member_is(answer->body, "error", "Cle refusee")
                              ? HwidOutcomeKind::Refused
                              : HwidOutcomeKind::Unavailable,
                          std::nullopt};
  }
  spdlog::warn("[HWID] cle d'appareil non enregistree ({}): {}", answer->status, outcome_text(outcome));
  co_return outcome;
}

namespace {

// The hardware step of a login: the fingerprint sent under backend token `token`, the device key registered when
// the backend does not know it (regenerated once when refused).
core::Task<HwidOutcome> hardware_step(SigninServices& services, std::string token) {
  // The pool job works on its own copy of the sources.
  auto collect = [sources = services.fingerprint] { return collect_hardware_fingerprint(sources); };
  const HardwareFingerprint fingerprint = co_await core::run_blocking(std::move(collect));
  auto serialised = serialize_hardware_fingerprint(fingerprint);
  if (!serialised) {
    spdlog::error("[HWID] serialisation impossible: {}", serialised.error());
    co_return HwidOutcome{};
  }
  // The signature is made over these exact bytes, so the same string is signed and sent;
  // serialising again for the post could break the match.
  const std::string bytes = std::move(*serialised);
  bool regenerated = false;
  for (int attempt = 0; attempt < kHwidTries; ++attempt) {
    // Signed anew on each pass, because the registration below may have replaced the key.
    auto headers = services.keys.signed_headers(bytes);
    backend::Headers extra(headers.begin(), headers.end());
    auto answer = co_await services.backend.post_signed(bytes, std::string(kHwidPath), token, std::move(extra),
                                                        services.cancel);
    if (!answer) {
      spdlog::warn("[HWID] enregistrement injoignable: {}", answer.error().message);
      co_return HwidOutcome{};
    }
    const bool unknown_key = answer->status == 401 && member_is(answer->body, "error", "Cle appareil inconnue");
    // The last answer is classified without registering a key, since no further post would make
    // use of it.
    if (attempt == kHwidTries - 1 || !unknown_key) co_return classify_hwid_response(answer->status, answer->body);

    HwidOutcome registered = co_await register_device_key(services, token, fingerprint.components);
    // The flag lives across the passes, so a login regenerates the key at most once.
    if (registered.kind == HwidOutcomeKind::Refused && !regenerated) {
      if (!services.keys.regenerate()) co_return classify_hwid_response(answer->status, answer->body);
      regenerated = true;
      registered = co_await register_device_key(services, token, fingerprint.components);
    }
    // Ok goes on with the for loop and posts the fingerprint again. A registration's Refused
    // concerns the key and must not be returned as it is: the caller takes Refused as a request to
    // confirm the machine. The 401 answer is classified instead.
    switch (registered.kind) {
      case HwidOutcomeKind::Ok: continue;
      case HwidOutcomeKind::Banned: co_return registered;
      case HwidOutcomeKind::Refused:
      case HwidOutcomeKind::Unavailable: co_return classify_hwid_response(answer->status, answer->body);
    }
  }
  co_return HwidOutcome{};
}

}  // namespace

LoginFailure login_failure_of(const backend::BackendError& error) {
  LoginFailure out;
  out.kind = LoginFailure::Kind::Backend;
  if (error.retryable || backend::rate_limit_mention(error.message).code) {
    CommandError rate_limited = too_many_microsoft_requests();
    out.error = std::move(rate_limited.message);
    out.code = std::move(rate_limited.code);
  } else {
    out.error = error.message;
    out.code = error.code;
  }
  // Judged apart from the rate limit: no status or a 503 is transient, while a 429 is not, even
  // though it can carry the rate-limit code.
  out.transient = !error.status || *error.status >= 500;
  return out;
}

Json login_reply(const std::expected<Json, LoginFailure>& login) {
  if (login) return backend::ok_reply(*login);
  const LoginFailure& failure = login.error();
  Json reply = failure_text(failure.error);
  switch (failure.kind) {
    case LoginFailure::Kind::NoLocalAccount: break;
    case LoginFailure::Kind::Backend:
      if (failure.code) reply["code"] = *failure.code;
      if (failure.transient) reply["transient"] = true;
      break;
    case LoginFailure::Kind::ConfirmationRequired: reply["device"] = "confirmation_required"; break;
    case LoginFailure::Kind::Banned: reply["reason"] = failure.reason ? Json(*failure.reason) : Json(nullptr); break;
  }
  return reply;
}

std::expected<backend::RenewedBackendSession, backend::BackendLoginFailure> renewal_of(
    std::expected<Json, LoginFailure> login) {
  // Kind and reason are dropped here, so a ban or a confirmation request reaches the session
  // restore as its text, without a code and not transient.
  if (!login) {
    LoginFailure& failure = login.error();
    return std::unexpected(
        backend::BackendLoginFailure{std::move(failure.error), std::move(failure.code), failure.transient});
  }
  const Json* token = member(*login, "token");
  const Json* user = member(*login, "user");
  if (token == nullptr || !token->is_string() || user == nullptr) {
    return std::unexpected(backend::BackendLoginFailure{});
  }
  return backend::RenewedBackendSession{token->get<std::string>(), *user};
}

core::Task<std::expected<Json, LoginFailure>> backend_login_microsoft(SigninServices& services, StoreState& store,
                                                                      std::optional<std::string> minecraft_uuid) {
  std::optional<LocalMicrosoftAccount> local;
  if (minecraft_uuid) {
    auto load = [&store, &minecraft_uuid] { return load_local_microsoft_account(store, *minecraft_uuid); };
    local = co_await core::run_blocking(std::move(load));
  }
  // Covers a missing uuid, an unknown one and an account without a usable token. Returning here
  // leaves an earlier parked login in place.
  if (!local) {
    log_trace_failure("microsoft-login", "MISSING_DATA");
    co_return std::unexpected(LoginFailure::of(LoginFailure::Kind::NoLocalAccount, std::string(kLoginAccountMissing)));
  }

  // Emptied before the waits, so that an older login can no longer be confirmed while this one is
  // under way.
  services.pending.clear();
  // Waited for once, outside with_retry, so the repeated requests do not pass through this limiter
  // call again.
  co_await services.backend.rate_limiter().rate_limit_wait(std::string(backend::kMicrosoftAuthBucket), services.cancel);
  co_await jitter_pause(services);

  Json body{{"email", local->microsoft_data["email"]},
            {"minecraftUuid", *minecraft_uuid},
            {"accessToken", local->access_token},
            {"microsoftData", local->microsoft_data}};
  BackendCall call{"POST", std::string(kLoginPath), std::nullopt, std::move(body)};
  auto login = co_await with_retry(services, kMicrosoftLoginPolicy, std::move(call));
  if (!login) co_return std::unexpected(login_failure_of(login.error()));

  const Json* token = member(*login, "token");
  // Without a text token there is nothing to post the hardware under, so the reply is returned as
  // a success as it stands.
  if (token == nullptr || !token->is_string()) co_return std::move(*login);

  const HwidOutcome outcome = co_await hardware_step(services, token->get<std::string>());
  switch (outcome.kind) {
    case HwidOutcomeKind::Refused:
      log_trace_failure("microsoft-login", "DEVICE_CONFIRMATION_REQUIRED");
      // The whole reply is kept, because device_confirm hands it to the page once the code is
      // accepted.
      services.pending.park(std::move(*login));
      co_return std::unexpected(LoginFailure::of(
          LoginFailure::Kind::ConfirmationRequired,
          "Machine non reconnue - un code de confirmation vous a été envoyé par email"));
    case HwidOutcomeKind::Banned: {
      log_trace_failure("microsoft-login", "HWID_BANNED");
      LoginFailure banned = LoginFailure::of(LoginFailure::Kind::Banned, "Machine bannie");
      banned.reason = outcome.reason;
      co_return std::unexpected(std::move(banned));
    }
    case HwidOutcomeKind::Ok:
    // Unavailable does not hold the login back; only Refused and Banned do.
    case HwidOutcomeKind::Unavailable: break;
  }
  co_return std::move(*login);
}

core::Task<Json> login_microsoft_account(SigninServices& services, StoreState& store, const Json& payload) {
  // A uuid that is absent or not a text arrives as none and ends in the NoLocalAccount reply.
  auto login = co_await backend_login_microsoft(services, store, core::json::text_member(payload, "minecraftUuid"));
  co_return login_reply(login);
}

}  // namespace app::signin
