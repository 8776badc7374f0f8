/*
 * Confirms this machine with a code, and lists or revokes the machines known to the backend.
 * Confirmation runs under the token of the login parked in the pending slot, as that login has not
 * been handed to the page yet; listing and revoking need a session and the token kept in the
 * store. Each request is serialised once, signed, and posted as those same bytes. Refusals and
 * failed requests come back as JSON replies with an error text.
 */
#include "src/signin/device_commands.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "core/text/utf8.hpp"
#include "src/backend/replies.hpp"
#include "src/store/operations.hpp"

namespace app::signin {

using core::json::member;
using core::json::text_member;

namespace {

constexpr std::string_view kConfirmPath = "/api/launcher-client/device/confirm";
constexpr std::string_view kListPath = "/api/launcher-client/device/list";
constexpr std::string_view kRevokePath = "/api/launcher-client/device/revoke";

// The backend token; an empty one counts as none.
core::Task<std::optional<std::string>> session_token(StoreState& store) {
  auto token = co_await read_session_token(store);
  if (token && token->empty()) token.reset();
  co_return token;
}

core::Task<HardwareFingerprint> fingerprint_of(SigninServices& services) {
  auto collect = [sources = services.fingerprint] { return collect_hardware_fingerprint(sources); };
  co_return co_await core::run_blocking(std::move(collect));
}

// The writer's detail goes to the log only; the page gets a general text.
Json internal_error(const std::string& writer_error) {
  spdlog::error("[DEVICE] serialisation impossible: {}", writer_error);
  return failure_text("Erreur interne");
}

// One signed POST of `body` under `token`: the 2xx answer's body unchanged (null when not JSON), else a failure
// with the answer's "error" text (or "Erreur serveur") and its status.
core::Task<Json> send_device_request(SigninServices& services, std::string_view path, std::string body,
                                     std::string token) {
  // The signature must be computed before the body is moved into the request.
  auto headers = services.keys.signed_headers(body);
  backend::Headers extra(headers.begin(), headers.end());
  auto answer =
      co_await services.backend.post_signed(std::move(body), std::string(path), std::move(token), std::move(extra),
                                            services.cancel);
  // No answer means no "status" in the reply, which sets this case apart from a refusal by the
  // backend.
  if (!answer) co_return failure_text(answer.error().message);
  if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
  Json reply = failure_text(text_member(answer->body, "error").value_or("Erreur serveur"));
  reply["status"] = answer->status;
  co_return reply;
}

}  // namespace

// Confirmation needs both a 2xx status and a boolean true, so {"success": "true"} is not enough. A
// text "code" then makes it a refusal at whatever status: 200 with {"success": false, "code": "X"}
// is Refused with X, and so is a 500 with that body. A reply with neither gives NoVerdict.
DeviceConfirmVerdict parse_device_confirm_reply(std::uint16_t status, const Json& body) {
  using Kind = DeviceConfirmVerdict::Kind;
  const Json* success = member(body, "success");
  if (status >= 200 && status <= 299 && success != nullptr && success->is_boolean() && success->get<bool>()) {
    return {Kind::Confirmed, {}, {}};
  }
  if (std::optional<std::string> code = text_member(body, "code")) {
    return {Kind::Refused, std::move(*code), text_member(body, "error").value_or("Confirmation refusee")};
  }
  return {Kind::NoVerdict, {}, "reponse inattendue du serveur (HTTP " + std::to_string(status) + ")"};
}

core::Task<Json> device_confirm(SigninServices& services, std::optional<std::string> code) {
  const std::string trimmed(core::text::trim_white_space(code.value_or(std::string())));
  // Checked before the hardware is read, so a blank code costs neither a fingerprint nor a
  // request.
  if (trimmed.empty()) co_return failure_text("Code manquant");
  // This copy identifies the login being confirmed; the slot may be emptied or refilled during the
  // waits below.
  auto token = services.pending.token();
  if (!token) co_return failure_text("Aucune connexion en attente de confirmation - reconnectez-vous");

  const HardwareFingerprint fingerprint = co_await fingerprint_of(services);
  core::json::OrderedJson first = core::json::OrderedJson::object();
  first["code"] = trimmed;
  auto body = serialize_with_fingerprint(first, fingerprint);
  if (!body) co_return internal_error(body.error());

  auto headers = services.keys.signed_headers(*body);
  backend::Headers extra(headers.begin(), headers.end());
  // The token is copied into the call, not moved, because take_if_token needs it after the answer.
  auto answer = co_await services.backend.post_signed(std::move(*body), std::string(kConfirmPath), *token,
                                                      std::move(extra), services.cancel);
  const DeviceConfirmVerdict verdict =
      answer ? parse_device_confirm_reply(answer->status, answer->body)
             : DeviceConfirmVerdict{DeviceConfirmVerdict::Kind::NoVerdict, {}, answer.error().message};
  // The first two cases return without touching the slot, so the login stays parked and the player
  // can try another code.
  switch (verdict.kind) {
    case DeviceConfirmVerdict::Kind::NoVerdict:
      spdlog::warn("[DEVICE] confirmation sans verdict: {}", verdict.message);
      co_return failure_text(verdict.message);
    case DeviceConfirmVerdict::Kind::Refused: {
      spdlog::warn("[DEVICE] confirmation refusee ({})", verdict.code);
      Json reply = failure_text(verdict.message);
      reply["code"] = verdict.code;
      co_return reply;
    }
    case DeviceConfirmVerdict::Kind::Confirmed: break;
  }
  spdlog::info("[DEVICE] machine confirmee, reprise du login");
  // Only the login this code confirmed: a login parked since (another token) stays parked for its own code.
  if (auto parked = services.pending.take_if_token(*token)) {
    co_return Json{{"success", true}, {"data", std::move(*parked)}};
  }
  // Reached when the parked login was taken, cleared or replaced during the request: the machine
  // is confirmed, but there is no matching reply left to return.
  co_return failure_text("Machine confirmée, reconnectez-vous pour continuer");
}

core::Task<Json> device_list(SigninServices& services, StoreState& store, SessionState& session) {
  // The session is checked first, so a refusal reads neither the store nor the hardware.
  if (auto refusal = backend::require_session_reply(session)) co_return std::move(*refusal);
  auto token = co_await session_token(store);
  if (!token) co_return failure_text("Aucun compte connecte");
  const HardwareFingerprint fingerprint = co_await fingerprint_of(services);
  // The empty object means the body carries no field besides the fingerprint.
  auto body = serialize_with_fingerprint(core::json::OrderedJson::object(), fingerprint);
  if (!body) co_return internal_error(body.error());
  co_return co_await send_device_request(services, kListPath, std::move(*body), std::move(*token));
}

core::Task<Json> device_revoke(SigninServices& services, StoreState& store, SessionState& session,
                               std::optional<std::string> device_id) {
  if (auto refusal = backend::require_session_reply(session)) co_return std::move(*refusal);
  // A missing id and one made only of white space both end up empty and get the same refusal.
  const std::string trimmed(core::text::trim_white_space(device_id.value_or(std::string())));
  if (trimmed.empty()) co_return failure_text("Identifiant de machine manquant");
  auto token = co_await session_token(store);
  if (!token) co_return failure_text("Aucun compte connecte");
  core::json::OrderedJson request = core::json::OrderedJson::object();
  request["deviceId"] = trimmed;
  std::string body;
  // Writing JSON throws on a text that is not valid UTF-8, and the id comes from the caller;
  // catching it here turns that into a reply instead of a failed task.
  try {
    body = request.dump();
  } catch (const std::exception& e) {
    co_return internal_error(e.what());
  }
  co_return co_await send_device_request(services, kRevokePath, std::move(body), std::move(*token));
}

}  // namespace app::signin
