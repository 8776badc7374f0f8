#pragma once
// The sign-in and device routes of the backend fake, added to a FakeBackend. Every signed request is checked the
// way the backend checks it: its key id must be one registered on the device-key route, and its signature must
// verify with that key over the device tag line, the timestamp, ".", the nonce, "." and the exact body.
//
//     testsupport::FakeBackend backend;
//     testsupport::SigninRoutes signin(backend);          // before or after backend.start()
//     signin.set_hwid_answer(testsupport::SigninRoutes::Hwid::Confirm);
//     ... a login ...
//     EXPECT_EQ(signin.bad_signatures(), 0u);
//
// Routes (a scripted reply of the FakeBackend for a route still comes first):
//   POST /api/launcher-client/device-key   201, or 403 "Cle refusee" / "Machine bannie" (set_key_answer)
//   POST /api/launcher-client/hwid         signed: 401 "Cle appareil inconnue" for an unknown key; then 200
//                                          {"success":true}, 403 {"device":"confirmation_required"} or 403
//                                          {"error":"Machine bannie","reason":...} (set_hwid_answer)
//   POST /api/launcher-client/device/confirm  signed: 200 {"success":true} for the expected code, else 400
//                                          {"code":"CODE_INVALIDE","error":"Code invalide"}
//   POST /api/launcher-client/device/list     signed, session: 200 {"devices":[{"id":"device-1","hwid":...}]}
//   POST /api/launcher-client/device/revoke   signed, session: 200 {"success":true,"deviceId":...}
//   GET  /api/auth/get-user-microsoft       session: 200 {"microsoft":{"email":"player@example.com"}}
//   POST /api/auth/link-microsoft           session: 200 {"linked":true}
//   POST /api/auth/link-existing-account, /api/auth/check-username, /api/auth/check-microsoft: 200 {"ok":true}
// A session route answers 401 {"error":"Session invalide"} to any other bearer token.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_backend.hpp"

namespace testsupport {

class SigninRoutes {
 public:
  enum class Hwid { Accept, Confirm, Ban };
  enum class Key { Accept, Refuse, Ban };

  struct Options {
    std::string device_tag_line = "corv-device-v1\n";  // line feed included
    std::string session_token = "backend-token";        // the bearer the session routes accept
    std::string confirmation_code = "123456";
  };

  explicit SigninRoutes(FakeBackend& backend);
  SigninRoutes(FakeBackend& backend, Options options);

  void set_hwid_answer(Hwid answer, std::optional<std::string> ban_reason = std::nullopt);
  void set_key_answer(Key answer);

  // Key ids registered so far, in order (a key registered twice appears twice).
  std::vector<std::string> registered_key_ids() const;
  // Signed requests whose signature verified, and those that did not (a known key, a wrong signature).
  std::size_t verified_signatures() const;
  std::size_t bad_signatures() const;
  // The codes received by the confirm route, in order.
  std::vector<std::string> received_codes() const;

 private:
  enum class Check { Good, UnknownKey, BadSignature };
  Check check_signature(const RecordedRequest& request);
  ScriptedReply device_key(const RecordedRequest& request);
  ScriptedReply hwid(const RecordedRequest& request);
  ScriptedReply confirm(const RecordedRequest& request);
  bool session(const RecordedRequest& request) const;

  const Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> keys_;  // key id -> public key bytes
  std::vector<std::string> registered_;
  std::size_t verified_ = 0;
  std::size_t bad_ = 0;
  std::vector<std::string> codes_;
  Hwid hwid_ = Hwid::Accept;
  std::optional<std::string> ban_reason_;
  Key key_ = Key::Accept;
};

}  // namespace testsupport
