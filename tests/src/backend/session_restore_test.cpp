// The session restore: the expiry read from the backend token, the four statuses with the Microsoft chain and the
// backend login stood in for, the failures judged transient, and the log kept free of stored values.

#include "src/backend/session_restore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "core/json/json.hpp"
#include "src/backend/front_gate.hpp"
#include "src/backend/jwt.hpp"
#include "src/game/stored_account.hpp"
#include "src/store/store.hpp"
#include "tests/src/backend/sample_account.hpp"
#include "tests/src/tray/app_fakes.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_on.hpp"

namespace {

using core::json::Json;
using testing::ElementsAre;
using testing::HasSubstr;
namespace backend = app::backend;
using Renewal = std::expected<backend::RenewedBackendSession, backend::BackendLoginFailure>;

// A view on the string's own characters, without a copy: it is valid only as long as the string
// lives and is not changed.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string payload_of(const std::string& claims) { return core::crypto::base64url_encode(bytes_of(claims)); }
// Header and signature are fixed, because the expiry is read from the middle segment alone.
std::string jwt_with(const std::string& payload) { return "eyJhbGciOiJIUzI1NiJ9." + payload + ".c2lnbmF0dXJl"; }

TEST(JwtExpiry, TheExpClaimInMilliseconds) {
  struct Case {
    std::string token;
    std::optional<std::int64_t> expiry;
  };
  // The largest accepted value is the 64-bit maximum divided by 1000: 9223372036854775 × 1000
  // still fits, and one second more would overflow, which gives no expiry instead of a wrapped
  // number. Negative values are allowed. The claim must be a JSON integer, so even 1.0 is refused,
  // as is a number inside a string.
  const Case cases[] = {
      {jwt_with(payload_of(R"({"sub":"42","exp":1700000000})")), 1'700'000'000'000},
      {jwt_with(payload_of(R"({"exp":-5})")), -5000},
      {jwt_with(payload_of(R"({"exp":9223372036854775})")), 9'223'372'036'854'775'000},
      {"x." + payload_of(R"({"exp":1})"), 1000},                               // no signature segment
      {"h." + payload_of(R"({"exp":2})") + ".s.more", 2000},                   // the segment after the first dot
      {jwt_with(payload_of(R"({"exp":9223372036854776})")), std::nullopt},      // × 1000 overflows
      {jwt_with(payload_of(R"({"exp":9223372036854775808})")), std::nullopt},   // beyond 64 bits
      {jwt_with(payload_of(R"({"exp":1700000000.5})")), std::nullopt},
      {jwt_with(payload_of(R"({"exp":1.0})")), std::nullopt},
      {jwt_with(payload_of(R"({"exp":"1700000000"})")), std::nullopt},
      {jwt_with(payload_of(R"({"iat":1700000000})")), std::nullopt},
      {jwt_with(payload_of(R"([1700000000])")), std::nullopt},
      {jwt_with(payload_of("not json")), std::nullopt},
      {jwt_with(""), std::nullopt},
      {"no-dot-at-all", std::nullopt},
      {"", std::nullopt},
      {jwt_with("e30!"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backend::jwt_expiry(c.token), c.expiry) << c.token;
}

TEST(JwtExpiry, PaddingIsIgnoredButTheStandardAlphabetAndLeftoverBitsAreRefused) {
  // Claims whose encoding holds "-" or "_", which the standard alphabet writes "+" or "/".
  std::string claims;
  std::string payload;
  // Grows the filler until the encoding contains one of the two special symbols. With no filler
  // there is none. The first "?" lands on the third byte of a group, and its low six bits are all
  // ones, which is symbol 63, "_". The loop ends there with 26 bytes of claims and 35 symbols.
  for (std::string filler; payload.find_first_of("-_") == std::string::npos; filler += "?") {
    claims = R"({"exp":1700000000,"f":")" + filler + "\"}";
    payload = payload_of(claims);
  }
  // With a length divisible by four, the padded and the unpadded form would be identical and the
  // next checks would prove nothing.
  ASSERT_NE(payload.size() % 4, 0u) << "the loop must end on a length that needs padding";
  EXPECT_EQ(backend::jwt_expiry(jwt_with(payload)), 1'700'000'000'000);
  EXPECT_EQ(backend::jwt_expiry(jwt_with(core::crypto::base64url_encode(bytes_of(claims), true))), 1'700'000'000'000);
  // Three signs are more than the single one that 35 symbols need: trailing padding is ignored
  // whatever its length.
  EXPECT_EQ(backend::jwt_expiry(jwt_with(payload + "===")), 1'700'000'000'000);

  std::string standard = payload;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  EXPECT_EQ(backend::jwt_expiry(jwt_with(standard)), std::nullopt);

  // The last symbol carries bits beyond the payload's length: not the canonical encoding.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string loose = payload;
  // Sets the lowest bit of the last symbol. The 26 bytes leave 16 bits for the last three symbols,
  // which hold 18, so two bits are spare and must be zero. The final "0" (index 52) becomes "1"
  // (index 53), which changes no payload byte but is still refused.
  loose.back() = alphabet[alphabet.find(loose.back()) | 1];
  EXPECT_EQ(backend::jwt_expiry(jwt_with(loose)), std::nullopt);
}

// ---- the restore itself, with the Microsoft chain and the backend login stood in for ----

constexpr std::string_view kUuid = testsupport::kSampleUuid;
using testsupport::sample_account;

// The claim is in whole seconds, so a remainder below one second is dropped. The tests therefore
// step by at least a second around a limit.
std::string jwt_expiring_at(std::int64_t millis) {
  return jwt_with(payload_of(R"({"exp":)" + std::to_string(millis / 1000) + "}"));
}

class SessionRestoreTest : public ::testing::Test {
 protected:
  // Now: 2025-01-01T00:00:00Z on the fake clock.
  std::int64_t now() { return backend::unix_millis(clock.wall_now()); }

  // Builds the stored form with the application's own function and lets `extra` add or overwrite
  // members. A test can thus attach a client id or damage a single field.
  void store_account(const mcl::AuthResponse& record, core::json::Json extra = core::json::Json::object()) {
    core::json::Json stored = app::build_stored_microsoft_account(record, clock);
    stored.update(extra);
    auto guard = core::lock_or_recover(*store.state);
    app::store::create_account(*guard, stored);
  }
  void store_auth(std::string_view key, std::string_view value) {
    auto guard = core::lock_or_recover(*store.state);
    app::store::set_auth_value(*guard, key, value, "token", std::nullopt);
  }
  std::optional<std::string> auth(std::string_view key) {
    auto guard = core::lock_or_recover(*store.state);
    return app::store::get_auth_value(*guard, key);
  }
  // The guard is a temporary that lasts until the end of the statement, so the value is copied out
  // while the lock is still held.
  std::optional<std::string> active() { return core::lock_or_recover(session.slots)->active; }

  Json restore() {
    backend::SessionRestoreDeps deps;
    deps.clock = &clock;
    // Records the call first, so a failed attempt is counted too. Then it returns the chosen
    // error, or the same account with a new token valid for another day.
    deps.ensure_fresh_auth = [this](mcl::AuthResponse stored, std::optional<std::string> client_id)
        -> core::Task<std::expected<mcl::AuthResponse, mcl::AuthError>> {
      refreshes.emplace_back(stored.uuid, client_id);
      if (refresh_error) co_return std::unexpected(*refresh_error);
      stored.access_token = "mc-access-renewed";
      stored.meta.access_token_expires_in = now() + 86'400'000;
      co_return stored;
    };
    // Without a scripted reply the function is left unset, which stands for a run where no backend
    // login is available, not for one that fails.
    if (login_reply) {
      deps.backend_login = [this](app::AppHandle&, std::string minecraft_uuid) -> core::Task<Renewal> {
        logins.push_back(std::move(minecraft_uuid));
        co_return *login_reply;
      };
    }
    // The coroutine refers to `deps` and to this fixture. That holds because the call returns only
    // after the coroutine has finished.
    return testsupport::run_on(core::shared_runtime().executor(),
                               backend::session_restore(app, *store.state, session, deps));
  }

  testsupport::FakeClock clock;
  testsupport::TestStore store;
  testsupport::RecordingApp app;
  app::SessionState session;
  std::optional<mcl::AuthError> refresh_error;
  // Three states: empty for no login function, a value for a renewed session, an error for a
  // refused or failed login.
  std::optional<Renewal> login_reply;
  std::vector<std::pair<std::string, std::optional<std::string>>> refreshes;
  std::vector<std::string> logins;  // the uuids logged in with
};

const Json kValid{{"success", true},
                  {"status", "valid"},
                  {"account", {{"uuid", std::string(kUuid)}, {"username", "Steve"}}}};
// "success" is true for all four statuses: the restore itself worked, and the outcome is in
// "status". Whole objects are compared, so an extra member would fail a test as well.
const Json kExpired{{"success", true}, {"status", "expired"}, {"message", std::string(backend::kSessionExpiredMessage)}};
const Json kUnreachable{
    {"success", true}, {"status", "unreachable"}, {"message", std::string(backend::kSessionUnreachableMessage)}};
const Json kSignedOut{{"success", true}, {"status", "signed_out"}};

TEST_F(SessionRestoreTest, WithoutALoggedInAccountThePlayerIsSignedOut) {
  store_auth("corv_token", "jwt");
  EXPECT_EQ(restore(), kSignedOut);
  // A token without an account is left in place; contrast this with the next test, where the
  // stored data is wiped.
  EXPECT_EQ(auth("corv_token"), "jwt");
  EXPECT_EQ(active(), std::nullopt);
}

TEST_F(SessionRestoreTest, APlayerWhoDidNotAskToStayConnectedIsSignedOutAndTheirBackendDataForgotten) {
  // Only the exact text "true" keeps a player connected, so "TRUE" and "yes" do not. The empty
  // entry stands for a flag that was never stored.
  for (std::string stay : {"TRUE", "yes", ""}) {
    testsupport::TestStore fresh_store;
    // Swapping the state gives each row an empty store while the fixture's members stay the same.
    // It is swapped back at the end, so each store object is destroyed with the state it began
    // with.
    std::swap(store.state, fresh_store.state);
    store_account(sample_account(now() + 3'600'000));
    if (!stay.empty()) store_auth("stay_connected", stay);
    // The token has seven days left, so its age cannot be the reason for signing the player out.
    store_auth("corv_token", jwt_expiring_at(now() + 7 * 86'400'000));
    EXPECT_EQ(restore(), kSignedOut) << stay;
    EXPECT_TRUE(core::lock_or_recover(*store.state)->data.authData.empty()) << stay;
    std::swap(store.state, fresh_store.state);
  }
  EXPECT_TRUE(refreshes.empty());
}

TEST_F(SessionRestoreTest, AFreshAccountWithALongLivedBackendTokenIsValidAsItIs) {
  store_account(sample_account(now() + 600'000));  // ten minutes left: kept
  store_auth("stay_connected", "true");
  store_auth("corv_token", jwt_expiring_at(now() + 86'400'000 + 1000));
  EXPECT_EQ(restore(), kValid);
  EXPECT_EQ(active(), std::string(kUuid));
  EXPECT_TRUE(refreshes.empty());
  EXPECT_TRUE(logins.empty());
}

TEST_F(SessionRestoreTest, TheSamePlayerActiveInThisRunNeedsNoStayConnectedFlag) {
  store_account(sample_account(now() + 600'000));
  store_auth("corv_token", jwt_expiring_at(now() + 2 * 86'400'000));
  // The same uuid in upper case with hyphens, while the account holds it in lower case without
  // them. The comparison must ignore both differences, or the player would be signed out for lack
  // of the flag.
  backend::set_active_session(session, "069A79F4-44E9-4726-A5BE-FCA90E38AAF5");
  EXPECT_EQ(restore(), kValid);
}

TEST_F(SessionRestoreTest, TheMicrosoftTokensAreRefreshedWithFiveMinutesOrLessLeft) {
  struct Case {
    std::int64_t expiry;
    bool refreshed;
  };
  // The limit is inclusive: 300,001 ms left is kept and 300,000 is refreshed. The last two rows
  // are fixed times far in the past.
  const Case cases[] = {{now() + 600'000, false},
                        {now() + 300'001, false},
                        {now() + 300'000, true},
                        {now() + 240'000, true},
                        {1'000'000'000'000, true},
                        {3600, true}};
  for (const auto& c : cases) {
    testsupport::TestStore fresh_store;
    std::swap(store.state, fresh_store.state);
    refreshes.clear();
    store_account(sample_account(c.expiry), Json{{"msClientId", "page-client"}});
    store_auth("stay_connected", "true");
    // Two days left on the backend token keep the login out of this test, so only the Microsoft
    // refresh varies.
    store_auth("corv_token", jwt_expiring_at(now() + 2 * 86'400'000));
    EXPECT_EQ(restore(), kValid) << c.expiry;
    ASSERT_EQ(refreshes.size(), c.refreshed ? 1u : 0u) << c.expiry;
    if (c.refreshed) {
      EXPECT_EQ(refreshes[0].second, "page-client");
      // The guard ends with this block, before the state it locks is swapped away.
      auto guard = core::lock_or_recover(*store.state);
      const auto current = app::store::get_current_account(*guard);
      ASSERT_TRUE(current);
      EXPECT_EQ(current->extra.at("access_token"), "mc-access-renewed");
      // The refreshed record knows nothing of the client id, so the restore has to carry it over;
      // the next refresh needs it again.
      EXPECT_EQ(current->extra.at("msClientId"), "page-client");
    }
    std::swap(store.state, fresh_store.state);
  }
}

TEST_F(SessionRestoreTest, ARefreshFailureIsUnreachableWhenTransientAndExpiredOtherwise) {
  testsupport::LogCapture logs;
  // An expiry of 0 is always past, which forces the refresh and with it the chosen error.
  store_account(sample_account(0));
  store_auth("stay_connected", "true");
  backend::set_active_session(session, kUuid);

  refresh_error = mcl::AuthError(mcl::AuthError::Network, "delai depasse");
  EXPECT_EQ(restore(), kUnreachable);
  EXPECT_EQ(active(), std::string(kUuid));  // untouched

  refresh_error = mcl::AuthError(mcl::AuthError::OAuth2, "invalid_grant");
  EXPECT_EQ(restore(), kExpired);
  // A final failure also clears the active session, while the transient one above left it alone so
  // that a later attempt can succeed.
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_THAT(logs.messages(),
              ElementsAre("[session] rafraichissement Microsoft echoue (Injoignable): network error: delai depasse",
                          "[session] rafraichissement Microsoft echoue (Invalide): oauth2 error: invalid_grant"));
}

TEST_F(SessionRestoreTest, AnUnreadableStoredAccountIsExpiredAndItsValuesStayOutOfTheLog) {
  testsupport::LogCapture logs;
  // Puts a token's text where an object is expected. An error message that quotes the offending
  // value would then carry it into the log.
  store_account(sample_account(now() + 600'000), Json{{"meta", "mc-access-secret"}});
  store_auth("stay_connected", "true");
  backend::set_active_session(session, kUuid);
  EXPECT_EQ(restore(), kExpired);
  EXPECT_EQ(active(), std::nullopt);
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_THAT(logs.messages()[0], testing::StartsWith("[session] compte stocke inutilisable: compte Microsoft incomplet: "));
  // The sample access, client and refresh tokens all contain this word, so one check covers the
  // three.
  EXPECT_THAT(logs.messages()[0], testing::Not(HasSubstr("secret")));
}

TEST_F(SessionRestoreTest, TheBackendTokenIsRenewedWithLessThanADayLeft) {
  struct Case {
    std::string token;
    bool renewed;
  };
  // One second more than a day is kept, one second less is renewed. A token whose expiry cannot be
  // read, because the claim is missing, fractional or the text is no token at all, is treated as
  // due for renewal.
  const Case cases[] = {{jwt_expiring_at(now() + 86'400'000 + 1000), false},
                        {jwt_expiring_at(now() + 86'399'000), true},
                        {jwt_with(payload_of(R"({"sub":"42"})")), true},
                        {jwt_with(payload_of(R"({"exp":1.5})")), true},
                        {"not a jwt", true},
                        {"", true}};
  login_reply = backend::RenewedBackendSession{"renewed-jwt", Json{{"id", 7}}};
  for (const auto& c : cases) {
    testsupport::TestStore fresh_store;
    std::swap(store.state, fresh_store.state);
    logins.clear();
    store_account(sample_account(now() + 600'000));
    store_auth("stay_connected", "true");
    store_auth("corv_token", c.token);
    EXPECT_EQ(restore(), kValid) << c.token;
    ASSERT_EQ(logins.size(), c.renewed ? 1u : 0u) << c.token;
    if (c.renewed) {
      EXPECT_EQ(logins[0], kUuid);
      EXPECT_EQ(auth("corv_token"), "renewed-jwt");
      // The user object from the login is stored as compact JSON text beside the new token.
      EXPECT_EQ(auth("vexil_user"), R"({"id":7})");
    }
    std::swap(store.state, fresh_store.state);
  }
}

TEST_F(SessionRestoreTest, AFailedRenewalKeepsAStillValidTokenWhenTransientAndEndsTheSessionOtherwise) {
  struct Case {
    backend::BackendLoginFailure failure;
    std::int64_t old_expiry;  // from now
    Json answer;
    bool session_kept;
  };
  const backend::BackendLoginFailure too_many{"Trop de requêtes", "TOO_MANY_REQUESTS", false};
  const backend::BackendLoginFailure out_of_reach{"injoignable", std::nullopt, true};
  const backend::BackendLoginFailure banned{"Appareil banni", "HWID_BANNED", false};
  const backend::BackendLoginFailure no_text{};
  // An old token with an hour left is due for renewal but still usable. A transient failure
  // therefore falls back on it and answers valid; with the token one second past its end the
  // answer is unreachable, though the session is kept. TOO_MANY_REQUESTS is judged by its code,
  // even with the last flag false. A ban ends the session despite the usable token and shows its
  // own text; a failure without a text gets the standard message.
  const Case cases[] = {
      {too_many, 3'600'000, kValid, true},
      {out_of_reach, 3'600'000, kValid, true},
      {too_many, -1000, kUnreachable, true},
      {banned, 3'600'000, Json{{"success", true}, {"status", "expired"}, {"message", "Appareil banni"}}, false},
      {no_text, 3'600'000, kExpired, false},
  };
  for (const auto& c : cases) {
    testsupport::TestStore fresh_store;
    std::swap(store.state, fresh_store.state);
    login_reply = std::unexpected(c.failure);
    store_account(sample_account(now() + 600'000));
    store_auth("stay_connected", "true");
    const std::string old_token = jwt_expiring_at(now() + c.old_expiry);
    store_auth("corv_token", old_token);
    backend::set_active_session(session, kUuid);
    EXPECT_EQ(restore(), c.answer) << c.failure.message.value_or("(no text)");
    EXPECT_EQ(active().has_value(), c.session_kept) << c.failure.message.value_or("(no text)");
    // The stored token is unchanged in every row: even a failure that ends the session does not
    // delete it.
    EXPECT_EQ(auth("corv_token"), old_token);
    std::swap(store.state, fresh_store.state);
  }
}

TEST_F(SessionRestoreTest, WithoutABackendLoginARenewalIsOutOfReach) {
  store_account(sample_account(now() + 600'000));
  store_auth("stay_connected", "true");
  store_auth("corv_token", jwt_expiring_at(now() + 3'600'000));
  EXPECT_EQ(restore(), kValid);  // the old token still holds
  // Overwrites the token with one already past its end, so there is nothing left to fall back on.
  store_auth("corv_token", jwt_expiring_at(now() - 1000));
  EXPECT_EQ(restore(), kUnreachable);
}

TEST(TransientAuthErrors, ByStageAndText) {
  using K = mcl::AuthError::Kind;
  struct Case {
    K kind;
    std::string text;
    bool transient;
  };
  // OAuth2 texts must match exactly, so a trailing blank is enough to make "server_error " final.
  // For a Minecraft login the number after the prefix decides: 429 and 500 to 599 are transient,
  // 404 is not. One plus sign is accepted, but a minus, a double plus, 70000 or no number is not.
  // For the profile stage, texts shaped like upper-case codes, such as ERR_42, are final, while
  // free text, mixed case and an empty text are transient.
  const Case cases[] = {
      {K::OAuth2, "slow_down", true},           {K::OAuth2, "server_error", true},
      {K::OAuth2, "temporarily_unavailable", true}, {K::OAuth2, "invalid_grant", false},
      {K::OAuth2, "server_error ", false},      {K::Network, "anything", true},
      {K::Xbl, "2148916233", false},            {K::Xsts, "x", false},
      {K::McStore, "NO_MINECRAFT_ENTITLEMENTS", false}, {K::XboxAccount, "", false},
      {K::McLogin, "MINECRAFT_LOGIN_HTTP_503", true}, {K::McLogin, "MINECRAFT_LOGIN_HTTP_+429", true},
      {K::McLogin, "MINECRAFT_LOGIN_HTTP_500", true}, {K::McLogin, "MINECRAFT_LOGIN_HTTP_599", true},
      {K::McLogin, "MINECRAFT_LOGIN_HTTP_404", false}, {K::McLogin, "MINECRAFT_LOGIN_HTTP_", false},
      {K::McLogin, "MINECRAFT_LOGIN_HTTP_-500", false}, {K::McLogin, "MINECRAFT_LOGIN_HTTP_70000", false},
      {K::McLogin, "MINECRAFT_LOGIN_HTTP_++503", false}, {K::McLogin, "other", false},
      {K::McProfile, "NOT_FOUND", false},       {K::McProfile, "ERR_42", false},
      {K::McProfile, "", true},                 {K::McProfile, "delai depasse", true},
      {K::McProfile, "Not_Found", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend::is_transient_auth_error(mcl::AuthError(c.kind, c.text)), c.transient) << c.text;
  }
  // A cancelled sign-in is built by its own function rather than from a kind and a text, so it is
  // checked outside the table.
  EXPECT_TRUE(backend::is_transient_auth_error(mcl::AuthError::cancelled()));
}

}  // namespace
