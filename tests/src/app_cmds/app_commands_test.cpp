// The application commands through the dispatcher: bridge echo, messages and restart, preferences, version and
// capabilities, the front-end address, opening addresses and notifications.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/app_cmds/app_commands.hpp"
#include "src/app_cmds/url_scheme.hpp"
#include "src/resilience/resilience.hpp"
#include "tests/src/tray/app_fakes.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace testsupport;

// Keeps what it was asked to show. The entry is added before `fail` is looked at, so a
// notification that then fails is recorded too.
class RecordingNotifier final : public platform::shell::Notifier {
 public:
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override {
    shown.emplace_back(std::string(title), std::string(body));
    if (fail) return std::unexpected(std::string("no notification daemon"));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> shown;
  bool fail = false;
};

// Runs commands through a real dispatcher whose surroundings are replaced: a recording
// application, a store of the test's own, a clock moved by hand and closures over the fixture's
// members. Since those closures read the members at call time, a test changes `expiry`,
// `open_error` or `notifier->fail` between calls and the next call sees it. `dispatcher` is
// declared last, so it is destroyed before what it relies on.
class AppCommandsTest : public ::testing::Test {
 protected:
  AppCommandsTest() {
    app->add_window("main");
    app->states().manage(store.state);
    app->states().manage(resilience);
    app::AppCommandDeps deps;
    deps.open_uri = [this](std::string_view uri) -> std::expected<void, std::string> {
      opened.emplace_back(uri);
      if (open_error) return std::unexpected(*open_error);
      return {};
    };
    deps.notifier = notifier;
    deps.front_access_expiry = [this] { return expiry; };
    deps.clock = &clock;
    app::add_app_bodies(bodies.app, std::move(deps));
    // Built last, once add_app_bodies has filled the application's part of `bodies`.
    dispatcher = std::make_unique<app::Dispatcher>(bodies);
  }

  // Takes the arguments as JSON text and hands back the reply whether it was resolved or rejected,
  // for tests that expect a rejection.
  app::CallReply call(const std::string& command, const std::string& arguments = "{}") {
    return call_sync(*dispatcher, app, command, arguments);
  }
  // For calls that must resolve. A rejection is recorded with its command and arguments, but the
  // test goes on and the rejection's JSON is returned. A command that answers `"success":false`
  // still counts as resolved.
  std::string ok(const std::string& command, const std::string& arguments = "{}") {
    const auto reply = call(command, arguments);
    EXPECT_TRUE(reply.resolved()) << command << " " << arguments << " -> " << reply.json;
    return reply.json;
  }

  // The fake clock's time in milliseconds since the epoch, the unit in which `expiry` is compared.
  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  }

  // The member has the name of a namespace. `app::` still means the namespace, because lookup
  // before `::` passes over variables.
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  TestStore store;
  std::shared_ptr<app::ResilienceState> resilience =
      std::make_shared<app::ResilienceState>(app::ResilienceState{"https://front.example.test"});
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  FakeClock clock;
  std::int64_t expiry = 0;
  std::vector<std::string> opened;
  std::optional<std::string> open_error;
  app::CommandBodies bodies;
  std::unique_ptr<app::Dispatcher> dispatcher;
};

TEST_F(AppCommandsTest, BridgePingEchoesThePayloadInItsOwnMemberOrder) {
  // The length of "corv-shell", the source name written out in the replies expected below.
  EXPECT_EQ(app::kBridgeSource.size(), 10u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "null"},
      {with_payload("null"), "null"},
      {with_payload("0"), "0"},
      {with_payload("false"), "false"},
      {with_payload(R"({"z":1,"a":[true,"x"]})"), R"({"a":[true,"x"],"z":1})"},
  };
  for (const auto& [arguments, echo] : cases) {
    // Compared as text, so order counts. The reply's own members stay as ok, source, echo, which
    // is not alphabetical, while the members of the echoed payload come back sorted: z, a becomes
    // a, z. Without a payload the echo is null.
    EXPECT_EQ(ok("bridge_ping", arguments), R"({"ok":true,"source":"corv-shell","echo":)" + echo + "}") << arguments;
  }
}

TEST_F(AppCommandsTest, SendMessageRestartsOnlyForTheRestartChannel) {
  LogCapture logs;
  EXPECT_EQ(ok("send_message", with_payload(R"({"channel":"restart-app"})")), R"({"success":true})");
  EXPECT_EQ(app->restarts, 1);
  // A channel that is not a string, no payload at all, a different case and a payload that is a
  // bare string: none of them restarts, yet each one answers with success.
  const std::vector<std::string> ignored = {with_payload(R"({"channel":5})"), "{}",
                                            with_payload(R"({"channel":"Restart-app"})"),
                                            with_payload(R"("restart-app")")};
  for (const auto& arguments : ignored) EXPECT_EQ(ok("send_message", arguments), R"({"success":true})");
  EXPECT_EQ(app->restarts, 1);
  // An ignored call logs its channel name, which is empty unless the payload is an object with a
  // text channel. That is why only "Restart-app" appears by name.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "send-message: restart-app -> redemarrage de l'application",
                                 "send-message: canal ignore (no-op): ",
                                 "send-message: canal ignore (no-op): ",
                                 "send-message: canal ignore (no-op): Restart-app",
                                 "send-message: canal ignore (no-op): ",
                             }));
}

TEST_F(AppCommandsTest, SetPreferenceStoresTextAndGetPreferenceReadsItBack) {
  struct Case {
    std::string payload;
    std::string stored;
  };
  // A string is stored as it is, without quotes. Other values are stored as their JSON text, with
  // object members sorted, and an absent value is stored like null. A stored "42" therefore no
  // longer tells whether it came from the number or from the text.
  const std::vector<Case> cases = {
      {R"({"key":"k","value":true})", "true"},
      {R"({"key":"k"})", "null"},
      {R"({"key":"k","value":null})", "null"},
      {R"({"key":"k","value":"plain text"})", "plain text"},
      {R"({"key":"k","value":""})", ""},
      {R"({"key":"k","value":42})", "42"},
      {R"({"key":"k","value":{"b":1,"a":[2.5,"x"]}})", R"({"a":[2.5,"x"],"b":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("set_preference", with_payload(c.payload)), R"({"success":true})") << c.payload;
    EXPECT_EQ(store.config("k"), c.stored) << c.payload;
    // Reading gives back the stored text and does not parse it: true returns as the string "true".
    EXPECT_EQ(Json::parse(ok("get_preference", with_payload(R"({"key":"k"})"))),
              Json({{"success", true}, {"data", c.stored}}))
        << c.payload;
  }
  // Each case overwrote the same key, so the file holds the last one. Reading it from disk shows
  // that the command saves and does not only change the state in memory.
  const auto saved = store.on_disk().appConfig.at("k");
  EXPECT_EQ(saved.value, cases.back().stored);
  EXPECT_FALSE(saved.description.has_value());
}

TEST_F(AppCommandsTest, SetPreferenceWithoutAUsableKeyTouchesNothing) {
  // No payload, an empty key, a number as key, no key, and payloads that are not objects. All are
  // answered with success false and the same error; the call itself is not rejected.
  for (const std::string& arguments : std::vector<std::string>{"{}", with_payload(R"({"key":"","value":1})"), with_payload(R"({"key":5,"value":1})"),
        with_payload(R"({"value":1})"), with_payload(R"("k")"), with_payload("[]")}) {
    EXPECT_EQ(Json::parse(ok("set_preference", arguments)), Json({{"success", false}, {"error", "cle manquante"}}))
        << arguments;
  }
  EXPECT_TRUE(core::lock_or_recover(*store.state)->data.appConfig.empty());
  EXPECT_FALSE(std::filesystem::exists(store.path)) << "nothing was ever saved";
}

TEST_F(AppCommandsTest, GetPreferenceLooksUpAMissingKeyAsTheEmptyKey) {
  EXPECT_EQ(ok("get_preference"), R"({"data":null,"success":true})");
  EXPECT_EQ(ok("get_preference", with_payload(R"({"key":"absent"})")), R"({"data":null,"success":true})");
  // Written straight into the store, because set_preference refuses an empty key. It shows that
  // reading has no such check: an absent or non-text key is looked up as "".
  store.set_config("", "under the empty key");
  EXPECT_EQ(ok("get_preference"), R"({"data":"under the empty key","success":true})");
  EXPECT_EQ(ok("get_preference", with_payload(R"({"key":7})")), R"({"data":"under the empty key","success":true})");
}

TEST_F(AppCommandsTest, VersionAndCapabilities) {
  EXPECT_EQ(ok("app_get_version"), R"("2.7.1-beta.2+build.77")");
  EXPECT_EQ(ok("app_get_capabilities"), R"(["managed-files.v1","graphics-backend.v1","preload-only.v1"])");
}

TEST_F(AppCommandsTest, ExternalUrlIsGivenOnlyBeforeTheFrontAccessExpires) {
  EXPECT_EQ(ok("get_external_url"), R"("")") << "no front access granted yet";
  // The address is given while the present time is below the expiry. One millisecond ahead is
  // enough; after advancing by that millisecond the two are equal and the answer is empty.
  expiry = now_ms() + 1;
  EXPECT_EQ(ok("get_external_url"), R"("https://front.example.test")");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ok("get_external_url"), R"("")") << "reached exactly";
  // A later expiry opens access again without any reset. It lasts 60 seconds, so advancing two
  // minutes passes it by a wide margin instead of meeting it exactly.
  expiry = now_ms() + 60'000;
  EXPECT_EQ(ok("get_external_url"), R"("https://front.example.test")");
  clock.advance(std::chrono::minutes(2));
  EXPECT_EQ(ok("get_external_url"), R"("")");
}

TEST_F(AppCommandsTest, OpenExternalLetsOnlyWebAndMailAddressesThrough) {
  LogCapture logs;
  struct Allowed {
    std::string address;
    std::string handed_over;
  };
  const std::vector<Allowed> allowed = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"HTTPS://Example.com/Path", "https://Example.com/Path"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://[::1]:80/", "http://[::1]:80/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"MailTo:someone@example.com?subject=Salut", "mailto:someone@example.com?subject=Salut"},
  };
  for (const auto& a : allowed) {
    // The payload is a bare JSON string; dump() adds its quotes and escapes.
    EXPECT_EQ(ok("app_open_external", with_payload(Json(a.address).dump())), R"({"success":true})") << a.address;
    ASSERT_FALSE(opened.empty()) << a.address;
    EXPECT_EQ(opened.back(), a.handed_over);
  }
  EXPECT_TRUE(logs.messages().empty());

  // Other schemes, text without a scheme, and web addresses that do not parse: no host, a space in
  // the host, a port above 65535, a user name with nothing after it, and a scheme that starts with
  // a digit. All get the same error, so the page cannot tell one reason from another.
  const std::vector<std::string> refused = {
      "ftp://example.com/file",  "javascript:alert(1)",     "not a url",          "file:///etc/passwd",
      "data:text/html,<b>x</b>", "//example.com/no-scheme", "https://",           "http://exa mple.com/",
      "https://host:99999/",     "https://a@/x",            "1http://example.com", "smb://server/share",
  };
  opened.clear();
  for (const auto& address : refused) {
    EXPECT_EQ(Json::parse(ok("app_open_external", with_payload(Json(address).dump()))),
              Json({{"success", false}, {"error", "Schema non autorise"}}))
        << address;
  }
  EXPECT_TRUE(opened.empty());
  // One identical line for each refusal; the refused address is not written to the log.
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>(refused.size(), "[app] ouverture externe refusee (schema non autorise)"));
}

TEST_F(AppCommandsTest, OpenExternalReportsAMissingAddressAndTheHandlersFailure) {
  // No payload, null and an empty string all count as no address and resolve with an error. A
  // payload of another type, the 3 below, has the whole call rejected instead.
  for (const std::string& arguments : std::vector<std::string>{"{}", with_payload("null"), with_payload(R"("")")}) {
    EXPECT_EQ(Json::parse(ok("app_open_external", arguments)), Json({{"success", false}, {"error", "url manquante"}}))
        << arguments;
  }
  EXPECT_FALSE(call("app_open_external", with_payload("3")).resolved()) << "not a JSON string";
  EXPECT_TRUE(opened.empty());

  // The text of the opener's failure is passed on to the page unchanged, unlike the fixed text of
  // a refused address.
  open_error = "no application handles this address";
  EXPECT_EQ(Json::parse(ok("app_open_external", with_payload(R"("https://example.com")"))),
            Json({{"success", false}, {"error", "no application handles this address"}}));
}

TEST_F(AppCommandsTest, NotifyShowsTitleAndBodyWithTheProductNameAsDefaultTitle) {
  // The default title only replaces one that is absent or not text; an empty title is shown empty.
  // A body that is not text becomes empty, and a payload that is not an object counts as having
  // neither.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"{}", {"AmbervaleMC", ""}},
      {with_payload(R"({"title":"","body":"b"})"), {"", "b"}},
      {with_payload(R"({"title":"Mise à jour","body":"Prête"})"), {"Mise à jour", "Prête"}},
      {with_payload(R"({"title":3,"body":false})"), {"AmbervaleMC", ""}},
      {with_payload(R"("just text")"), {"AmbervaleMC", ""}},
  };
  for (const auto& [arguments, shown] : cases) {
    EXPECT_EQ(ok("notify", arguments), R"({"success":true})") << arguments;
    ASSERT_FALSE(notifier->shown.empty());
    EXPECT_EQ(notifier->shown.back(), shown) << arguments;
  }
  // A notification that could not be shown is not reported to the page.
  notifier->fail = true;
  EXPECT_EQ(ok("notify"), R"({"success":true})");
}

TEST_F(AppCommandsTest, WithoutANotifierTheNotificationIsDroppedAndTheCallStillSucceeds) {
  // A second set of bodies is registered with default dependencies, hence without a notifier, and
  // gets its own dispatcher. The fixture's notifier must stay untouched.
  app::CommandBodies plain;
  app::add_app_bodies(plain.app);
  app::Dispatcher d{plain};
  EXPECT_EQ(call_sync(d, app, "notify", with_payload(R"({"body":"sans service"})")).json, R"({"success":true})");
  EXPECT_TRUE(notifier->shown.empty());
}

// Spaces around the address are dropped, and tabs and line breaks are removed even inside it, but
// a space within the scheme spoils it. For http the slashes may be absent or written as
// backslashes, though a host and a numeric port are required; "mailto:" needs nothing after it.
TEST(UrlScheme, ReadsTheSchemeLikeABrowserWould) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  https://example.com  ", "https"},
      {"ht\ttps://exa\nmple.com", "https"},
      {"web+app:thing", "web+app"},
      {"http:example.com", "http"},
      {"http:\\\\example.com\\x", "http"},
      {"mailto:", "mailto"},
      {"http:", std::nullopt},
      {"http://user:pw@/", std::nullopt},
      {"http://host:12a/", std::nullopt},
      {"ht tp://example.com", std::nullopt},
      {":nothing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, scheme] : cases) EXPECT_EQ(app::url_scheme(text), scheme) << text;
}

}  // namespace
