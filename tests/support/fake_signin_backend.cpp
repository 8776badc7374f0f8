/*
 * Answers a client's device and sign-in requests with canned replies while checking its Ed25519
 * signatures for real. The constructor registers handlers that capture this object, so it must
 * outlive any request the backend still passes to it. A client first posts its public key, which
 * is stored under an id derived from the key; later signed requests name that id and are verified
 * against the stored bytes. Handlers and the test's setters and getters share the keys, counters
 * and chosen answers under one mutex.
 */
#include "tests/support/fake_signin_backend.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/crypto/ed25519.hpp"

namespace testsupport {

namespace {

using nlohmann::json;

// With exceptions turned off, malformed JSON gives a discarded value, which text_member treats as
// a non-object and turns into "".
json body_of(const RecordedRequest& request) {
  return json::parse(request.body, nullptr, false);
}

std::string text_member(const json& value, const char* name) {
  // The order matters: operator[] on a const json requires the key to exist, so contains comes
  // first.
  if (!value.is_object() || !value.contains(name) || !value[name].is_string()) return {};
  return value[name].get<std::string>();
}

ScriptedReply json_reply(int status, const json& body) { return ScriptedReply(status, body.dump()); }

}  // namespace

SigninRoutes::SigninRoutes(FakeBackend& backend) : SigninRoutes(backend, Options{}) {}

SigninRoutes::SigninRoutes(FakeBackend& backend, Options options) : options_(std::move(options)) {
  backend.route("POST", "/api/launcher-client/device-key", [this](const auto& r) { return device_key(r); });
  backend.route("POST", "/api/launcher-client/hwid", [this](const auto& r) { return hwid(r); });
  backend.route("POST", "/api/launcher-client/device/confirm", [this](const auto& r) { return confirm(r); });
  backend.route("POST", "/api/launcher-client/device/list", [this](const RecordedRequest& r) {
    // An unknown key and a wrong signature give the same error here, whereas hwid and confirm tell
    // them apart. The signature is checked before the session, so a request with a bad bearer can
    // still raise the verified count.
    if (check_signature(r) != Check::Good) return json_reply(401, {{"error", "Signature invalide"}});
    if (!session(r)) return json_reply(401, {{"error", "Session invalide"}});
    return json_reply(200, {{"devices", json::array({{{"id", "device-1"}, {"hwid", text_member(body_of(r), "hwid")}}})}});
  });
  backend.route("POST", "/api/launcher-client/device/revoke", [this](const RecordedRequest& r) {
    if (check_signature(r) != Check::Good) return json_reply(401, {{"error", "Signature invalide"}});
    if (!session(r)) return json_reply(401, {{"error", "Session invalide"}});
    return json_reply(200, {{"success", true}, {"deviceId", text_member(body_of(r), "deviceId")}});
  });
  backend.route("GET", "/api/auth/get-user-microsoft", [this](const RecordedRequest& r) {
    if (!session(r)) return json_reply(401, {{"error", "Session invalide"}});
    return json_reply(200, {{"microsoft", {{"email", "player@example.com"}}}});
  });
  backend.route("POST", "/api/auth/link-microsoft", [this](const RecordedRequest& r) {
    if (!session(r)) return json_reply(401, {{"error", "Session invalide"}});
    return json_reply(200, {{"linked", true}});
  });
  for (const char* path : {"/api/auth/link-existing-account", "/api/auth/check-username", "/api/auth/check-microsoft"}) {
    backend.route("POST", path, [](const RecordedRequest&) { return json_reply(200, {{"ok", true}}); });
  }
}

// Each call replaces the reason too, so leaving it out clears an earlier one.
void SigninRoutes::set_hwid_answer(Hwid answer, std::optional<std::string> ban_reason) {
  std::lock_guard lock(mutex_);
  hwid_ = answer;
  ban_reason_ = std::move(ban_reason);
}

void SigninRoutes::set_key_answer(Key answer) {
  std::lock_guard lock(mutex_);
  key_ = answer;
}

std::vector<std::string> SigninRoutes::registered_key_ids() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::size_t SigninRoutes::verified_signatures() const {
  std::lock_guard lock(mutex_);
  return verified_;
}

std::size_t SigninRoutes::bad_signatures() const {
  std::lock_guard lock(mutex_);
  return bad_;
}

std::vector<std::string> SigninRoutes::received_codes() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

bool SigninRoutes::session(const RecordedRequest& request) const {
  // A missing header compares unequal, so it is refused like a wrong token.
  return request.header("authorization") == "Bearer " + options_.session_token;
}

SigninRoutes::Check SigninRoutes::check_signature(const RecordedRequest& request) {
  const std::string key_id = request.header("x-corv-device-key").value_or("");
  const std::string timestamp = request.header("x-vexil-timestamp").value_or("");
  const std::string nonce = request.header("x-vexil-nonce").value_or("");
  const auto signature = core::crypto::from_hex(request.header("x-corv-device-signature").value_or(""));
  std::lock_guard lock(mutex_);
  const auto key = keys_.find(key_id);
  // Returns before either counter moves, so bad_signatures() leaves out unknown keys.
  if (key == keys_.end()) return Check::UnknownKey;
  core::crypto::Ed25519PublicKey public_key{};
  // std::copy does no bounds check; the bytes fit because device_key stores only 32-byte keys.
  std::copy(key->second.begin(), key->second.end(), public_key.begin());
  core::crypto::Ed25519Signature sig{};
  // A malformed signature, a nonce that is not 32 characters or an empty timestamp skips
  // verification and counts as a bad signature.
  const bool shaped = signature && signature->size() == sig.size() && nonce.size() == 32 && !timestamp.empty();
  if (shaped) std::copy(signature->begin(), signature->end(), sig.begin());
  // Uses the raw body, since re-serialized JSON could differ in its bytes. With timestamp "17" and
  // body "{}", the default tag line is followed by "17.", the nonce and ".{}".
  const std::string message = options_.device_tag_line + timestamp + "." + nonce + "." + request.body;
  if (shaped && core::crypto::ed25519_verify(public_key, message, sig)) {
    ++verified_;
    return Check::Good;
  }
  ++bad_;
  return Check::BadSignature;
}

ScriptedReply SigninRoutes::device_key(const RecordedRequest& request) {
  Key answer;
  {
    // The scope frees the mutex before the decoding and hashing, and before it is locked again
    // below; std::mutex is not recursive.
    std::lock_guard lock(mutex_);
    answer = key_;
  }
  if (answer == Key::Refuse) return json_reply(403, {{"error", "Cle refusee"}});
  if (answer == Key::Ban) return json_reply(403, {{"error", "Machine bannie"}, {"reason", "triche"}});
  const auto raw = core::crypto::base64_decode(text_member(body_of(request), "publicKey"));
  if (!raw || raw->size() != 32) return json_reply(400, {{"error", "Cle invalide"}});
  // The first 32 hex digits cover 16 of the digest's 32 bytes. The reply body is empty, so the
  // client must derive the same id itself.
  std::string key_id = core::crypto::to_hex(core::crypto::sha256(*raw)).substr(0, 32);
  std::lock_guard lock(mutex_);
  keys_[key_id] = std::string(raw->begin(), raw->end());
  // Moved from last, because the map line above still needs the id.
  registered_.push_back(std::move(key_id));
  return ScriptedReply(201, "");
}

ScriptedReply SigninRoutes::hwid(const RecordedRequest& request) {
  // Must run before the lock below, as check_signature takes the same mutex.
  switch (check_signature(request)) {
    case Check::UnknownKey: return json_reply(401, {{"error", "Cle appareil inconnue"}});
    case Check::BadSignature: return json_reply(401, {{"error", "Signature invalide"}});
    case Check::Good: break;
  }
  std::lock_guard lock(mutex_);
  switch (hwid_) {
    case Hwid::Accept: return json_reply(200, {{"success", true}});
    case Hwid::Confirm: return json_reply(403, {{"device", "confirmation_required"}});
    case Hwid::Ban: {
      json body{{"error", "Machine bannie"}};
      if (ban_reason_) body["reason"] = *ban_reason_;
      return json_reply(403, body);
    }
  }
  return json_reply(500, {});
}

ScriptedReply SigninRoutes::confirm(const RecordedRequest& request) {
  switch (check_signature(request)) {
    case Check::UnknownKey: return json_reply(401, {{"error", "Cle appareil inconnue"}});
    case Check::BadSignature: return json_reply(401, {{"error", "Signature invalide"}});
    case Check::Good: break;
  }
  const std::string code = text_member(body_of(request), "code");
  {
    std::lock_guard lock(mutex_);
    // Recorded before the comparison, so wrong codes appear too, and a missing one as "".
    codes_.push_back(code);
  }
  // Success leaves hwid_ unchanged: the hwid route keeps asking for confirmation until the test
  // sets another answer.
  if (code == options_.confirmation_code) return json_reply(200, {{"success", true}});
  return json_reply(400, {{"code", "CODE_INVALIDE"}, {"error", "Code invalide"}});
}

}  // namespace testsupport
