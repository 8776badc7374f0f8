// Device confirmation and device management against the backend fake: the answers a confirmation can get, the
// parked login it resumes, and the list and revoke commands with and without a session.

#include "src/signin/device_commands.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/signin/signin_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace app::signin;
using core::json::Json;
using testsupport::kPlayerUuid;
using testsupport::ScriptedReply;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kConfirm = "/api/launcher-client/device/confirm";

class DeviceCommandsTest : public testsupport::SigninBackendTest {
 protected:
  void SetUp() override {
    SigninBackendTest::SetUp();
    // The key is known to the backend, as after a first login.
    drive(register_device_key(*services, "backend-token", HardwareInfo{}));
  }
  const Json parked{{"token", "backend-token"}, {"user", {{"id", 1}}}};
};

TEST(DeviceConfirmReply, ReadsConfirmationRefusalOrNothing) {
  using Kind = DeviceConfirmVerdict::Kind;
  struct Case {
    std::uint16_t status;
    Json body;
    Kind kind;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {200, {{"success", true}}, Kind::Confirmed, "", ""},
      {200, {{"success", "true"}}, Kind::NoVerdict, "", "reponse inattendue du serveur (HTTP 200)"},
      {403, {{"success", true}}, Kind::NoVerdict, "", "reponse inattendue du serveur (HTTP 403)"},
      {400, {{"code", "CODE_INVALIDE"}}, Kind::Refused, "CODE_INVALIDE", "Confirmation refusee"},
      {400, {{"code", "X"}, {"error", ""}}, Kind::Refused, "X", ""},
      {200, {{"code", "EXPIRED"}, {"error", "Code expire"}}, Kind::Refused, "EXPIRED", "Code expire"},
      {502, "<html>bad gateway</html>", Kind::NoVerdict, "", "reponse inattendue du serveur (HTTP 502)"},
  };
  for (const auto& c : cases) {
    const auto verdict = parse_device_confirm_reply(c.status, c.body);
    EXPECT_EQ(verdict.kind, c.kind) << c.status << " " << c.body.dump();
    EXPECT_EQ(verdict.code, c.code);
    EXPECT_EQ(verdict.message, c.message);
  }
}

TEST_F(DeviceCommandsTest, TheRightCodeResumesTheParkedLoginOnce) {
  pending.park(parked);
  testsupport::LogCapture logs;
  // A wrong code: refused, the login stays parked for another try.
  EXPECT_EQ(drive(device_confirm(*services, "  000 000 ")),
            (Json{{"success", false}, {"error", "Code invalide"}, {"code", "CODE_INVALIDE"}}));
  EXPECT_EQ(routes.received_codes(), std::vector<std::string>{"000 000"});  // outer blanks off, the inner kept
  EXPECT_EQ(pending.token(), "backend-token");

  EXPECT_EQ(drive(device_confirm(*services, "123456")), (Json{{"success", true}, {"data", parked}}));
  EXPECT_FALSE(pending.token());
  EXPECT_EQ(drive(device_confirm(*services, "123456")),
            (Json{{"success", false}, {"error", "Aucune connexion en attente de confirmation - reconnectez-vous"}}));

  const auto sent = fake.requests("POST", kConfirm);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer backend-token");
  const Json body = Json::parse(sent[1].body);
  EXPECT_EQ(body["code"], "123456");
  EXPECT_TRUE(body.contains("hwid") && body.contains("components") && !body.contains("hwidVersion"));
  EXPECT_THAT(sent[1].body, ::testing::StartsWith("{\"code\":\"123456\",\"hwid\":"));
  EXPECT_EQ(routes.bad_signatures(), 0u);
  EXPECT_EQ(routes.verified_signatures(), 2u);
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"[DEVICE] confirmation refusee (CODE_INVALIDE)",
                                                       "[DEVICE] machine confirmee, reprise du login"}));
}

TEST_F(DeviceCommandsTest, AConfirmationResumesOnlyTheLoginWhoseTokenItSent) {
  pending.park(parked);
  // The backend answers only once another login has parked its own reply meanwhile.
  std::promise<void> parked_again;
  auto release = parked_again.get_future().share();
  fake.route("POST", kConfirm, [release](const testsupport::RecordedRequest&) {
    release.wait();
    return ScriptedReply(200, R"({"success":true})");
  });
  auto done = asio::co_spawn(core::shared_runtime().executor(), device_confirm(*services, "123456"), asio::use_future);
  ASSERT_TRUE(fake.wait_for_requests("POST", kConfirm));
  pending.park(Json{{"token", "another-login"}});
  parked_again.set_value();
  EXPECT_EQ(done.get(), (Json{{"success", false}, {"error", "Machine confirmée, reconnectez-vous pour continuer"}}));
  EXPECT_EQ(pending.token(), "another-login");  // left for its own code
}

TEST_F(DeviceCommandsTest, ConfirmationFailuresLeaveTheParkedLogin) {
  EXPECT_EQ(drive(device_confirm(*services, std::nullopt)), (Json{{"success", false}, {"error", "Code manquant"}}));
  EXPECT_EQ(drive(device_confirm(*services, " \t ")), (Json{{"success", false}, {"error", "Code manquant"}}));
  for (const Json& reply : {Json(nullptr), Json{{"user", 1}}, Json{{"token", 5}}}) {
    pending.park(reply);
    EXPECT_EQ(drive(device_confirm(*services, "123456")),
              (Json{{"success", false}, {"error", "Aucune connexion en attente de confirmation - reconnectez-vous"}}));
  }
  EXPECT_TRUE(fake.requests("POST", kConfirm).empty());

  pending.park(Json{{"token", ""}});  // an empty token is still sent
  fake.reply_once("POST", kConfirm, ScriptedReply(502, "<html>bad gateway</html>"));
  EXPECT_EQ(drive(device_confirm(*services, "123456")),
            (Json{{"success", false}, {"error", "reponse inattendue du serveur (HTTP 502)"}}));
  // Sent as "Bearer " (the fake's reading trims the blank after it).
  EXPECT_EQ(fake.requests("POST", kConfirm).at(0).header("authorization"), "Bearer");
  fake.reply_once("POST", kConfirm, ScriptedReply::silence());
  const Json unreachable = drive(device_confirm(*services, "123456"));
  EXPECT_EQ(unreachable["success"], false);
  EXPECT_EQ(pending.token(), "");
}

TEST_F(DeviceCommandsTest, ListAndRevokeNeedASessionAndABackendToken) {
  const Json session_required{{"success", false},
                              {"error", "Authentification Microsoft requise - reconnectez-vous avec Microsoft"},
                              {"code", "SESSION_REQUIRED"}};
  app::store::set_auth_value(*core::lock_or_recover(*store), "corv_token", "backend-token", "token", std::nullopt);
  EXPECT_EQ(drive(device_list(*services, *store, session)), session_required);
  EXPECT_EQ(drive(device_revoke(*services, *store, session, std::string())), session_required);

  app::backend::set_active_session(session, kPlayerUuid);
  EXPECT_EQ(drive(device_revoke(*services, *store, session, std::string("  "))),
            (Json{{"success", false}, {"error", "Identifiant de machine manquant"}}));
  const Json list = drive(device_list(*services, *store, session));
  EXPECT_EQ(list["devices"][0]["id"], "device-1");
  EXPECT_EQ(drive(device_revoke(*services, *store, session, std::string(" device-1 "))),
            (Json{{"success", true}, {"deviceId", "device-1"}}));
  EXPECT_EQ(fake.requests("POST", "/api/launcher-client/device/revoke").at(0).body, R"({"deviceId":"device-1"})");
  EXPECT_EQ(routes.bad_signatures(), 0u);

  fake.reply_once("POST", "/api/launcher-client/device/list", ScriptedReply(404, R"({"error":5})"));
  EXPECT_EQ(drive(device_list(*services, *store, session)),
            (Json{{"success", false}, {"error", "Erreur serveur"}, {"status", 404}}));
  fake.reply_once("POST", "/api/launcher-client/device/list", ScriptedReply(200, R"({"success":false})"));
  EXPECT_EQ(drive(device_list(*services, *store, session)), (Json{{"success", false}}));
  fake.reply_once("POST", "/api/launcher-client/device/revoke", ScriptedReply(200, ""));
  EXPECT_EQ(drive(device_revoke(*services, *store, session, std::string("d"))), Json(nullptr));

  app::store::set_auth_value(*core::lock_or_recover(*store), "corv_token", "", "token", std::nullopt);
  EXPECT_EQ(drive(device_list(*services, *store, session)), (Json{{"success", false}, {"error", "Aucun compte connecte"}}));
}

}  // namespace
