// What the store writes to the log file: its failures, and never a secret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log/log.hpp"
#include "tests/src/store/store_fixture.hpp"

namespace app::store {
namespace {

using namespace testing_support;
using core::json::Json;
using testing::HasSubstr;
using testing::Not;

// Fails in both directions, so a test can drive the store through its paths for a value that
// cannot be sealed or opened.
class RefusingProtector final : public platform::DataProtector {
 public:
  std::expected<std::vector<std::uint8_t>, platform::ProtectError> protect(
      std::span<const std::uint8_t>) const override {
    return std::unexpected(platform::ProtectError::SealFailed);
  }
  std::expected<std::vector<std::uint8_t>, platform::ProtectError> unprotect(
      std::span<const std::uint8_t>) const override {
    return std::unexpected(platform::ProtectError::OpenFailed);
  }
};

class StoreLog : public StoreTest {
 protected:
  void SetUp() override { core::log::init_logger(dir / "app"); }
  void TearDown() override { core::log::shutdown_logger(); }

  // The logger is shut down before the read so that the file is complete. TearDown then shuts it
  // down a second time.
  std::string log_text() {
    core::log::shutdown_logger();
    return read_file(dir / "app" / "logs" / "main.log");
  }
};

TEST_F(StoreLog, SecretsNeverReachTheLogFile) {
  // The final search looks for "SECRET" alone, so a message quoting just that part of the value is
  // caught too.
  const std::string secret = "Zx9-SECRET-token";
  // A damaged file holding secrets: in an unterminated string, in a wrong-typed field, as legacy plain values.
  write_file(store_path, R"({"appConfig":{"launcher_token":{"value":")" + secret +
                             R"(","createdAt":"","updatedAt":""}},"authData":{"k":{"value":")" + secret);
  load();
  // This document is valid JSON, but the secret sits in a field that is a number elsewhere, where
  // an error about the type might quote it.
  write_file(store_path, R"({"metadata":{"nextUserAccountId":")" + secret + R"("}})");
  load();
  StoreData legacy = default_store_data("1");
  legacy.appConfig["launcher_token"] = ConfigEntry{secret, std::nullopt, "", ""};
  legacy.appConfig["launcher_token_expires_at"] = ConfigEntry{secret + "-exp", std::nullopt, "", ""};
  write_file(store_path, write_store_document(legacy).value());
  AppStore store = load();

  // Every place a secret enters the store, with protection working and with protection failing.
  set_auth_value(store, "corv_token", secret, "token", std::nullopt);
  create_account(store, Json{{"username", "u"}, {"access_token", secret}, {"meta", {{"refreshToken", secret}}}});
  update_account(store, 1, Json{{"client_token", secret}});
  upsert_account(store, Json{{"username", "u"}, {"refresh_token", secret}});
  normalize_auth_value("microsoft_account", R"({"access_token":")" + secret + R"("})");
  // The closing quote and brace are missing, so this call takes the path for text that does not
  // parse.
  normalize_auth_value("microsoft_account", R"({"access_token":")" + secret);
  // The protector is swapped after the calls above, so they ran with working protection and the
  // ones below meet the failure.
  store.protector = std::make_shared<RefusingProtector>();
  set_auth_value(store, "corv_token", secret, "token", std::nullopt);
  create_account(store, Json{{"access_token", secret}});
  protect_value(*store.protector, secret);
  get_auth_value(store, "corv_token");
  // A save that fails.
  fs::create_directories(store_temporary_path(store_path) / "x");
  // The folder placed under the temporary name makes this save fail, which produces the last of
  // the messages expected below.
  set_auth_value(store, "other", secret, "token", std::nullopt);

  // The expected messages are checked as well as the missing secret. Without them an empty log
  // would pass, although none of the failure paths had written anything.
  const std::string text = log_text();
  EXPECT_THAT(text, HasSubstr("] [ERROR] [store] fichier illisible ("));
  EXPECT_THAT(text, HasSubstr("] [INFO] [store] purge de secrets legacy en clair : "
                              "[\"launcher_token\", \"launcher_token_expires_at\"]\n"));
  EXPECT_THAT(text, HasSubstr("] [WARN] [store] protection impossible ("));
  EXPECT_THAT(text, HasSubstr("] [ERROR] [store] ecriture temporaire impossible : "));
  EXPECT_THAT(text, Not(HasSubstr("SECRET")));
}

}  // namespace
}  // namespace app::store
