// The application's configuration: the local pages' policy and headers, the embedded pages and the access
// check of page calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/context/app_context.hpp"
#include "src/shell/access.hpp"
#include "src/shell/config.hpp"
#include "src/shell/local_pages.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using app::shell::FrontendSettings;
using app::shell::FrontendVerdict;
using platform::shell::CallContext;

const FrontendSettings kRelease = app::shell::frontend_settings_for_hosts("front.example", "front2.example");

TEST(LocalPagesPolicy, HoldsTheNineDirectivesInOrder) {
  EXPECT_EQ(kRelease.primary_url, "https://front.example/");
  EXPECT_EQ(kRelease.fallback_url, "https://front2.example/");
  EXPECT_EQ(app::shell::content_security_policy(kRelease),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self' ipc: ipc://localhost https://front.example https://front2.example; "
            "object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'");
}

TEST(LocalPages, EachPageIsServedWithItsOwnInlineHashesAndTheHeaders) {
  const app::shell::LocalPages pages(kRelease);
  for (const auto path : {app::shell::kOfflinePagePath, app::shell::kSplashPagePath}) {
    SCOPED_TRACE(std::string(path));
    auto page = pages.find(path);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->mime_type, "text/html; charset=utf-8");
    const std::string_view html(reinterpret_cast<const char*>(page->bytes.data()), page->bytes.size());
    EXPECT_TRUE(html.starts_with("<!doctype html>"));
    const auto scripts = app::shell::inline_blocks(html, "script");
    const auto styles = app::shell::inline_blocks(html, "style");
    ASSERT_EQ(scripts.size(), 1u);
    ASSERT_EQ(styles.size(), 1u);
    const auto policy = pages.policy_for(path);
    EXPECT_NE(policy.find("script-src 'self' " + app::shell::csp_hash_source(scripts[0]) + ";"), std::string::npos);
    EXPECT_NE(policy.find("style-src 'self' " + app::shell::csp_hash_source(styles[0]) + ";"), std::string::npos);
    EXPECT_THAT(page->headers, testing::ElementsAre(testing::Pair("Content-Security-Policy", policy),
                                                    testing::Pair("Cross-Origin-Opener-Policy", "same-origin")));
  }
  auto logo = pages.find(app::shell::kLogoPath);
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->mime_type, "image/svg+xml");
  EXPECT_FALSE(pages.find("/index.html").has_value());
  EXPECT_FALSE(pages.find("/offline.html/").has_value());
  EXPECT_FALSE(pages.find("offline.html").has_value());
}

TEST(LocalPages, TheOfflinePageCarriesItsTexts) {
  const std::string_view html(reinterpret_cast<const char*>(app::shell::offline_page().data()),
                              app::shell::offline_page().size());
  for (const char* text : {"<meta charset=\"utf-8\">", "Connexion au serveur impossible", "Vérifiez votre connexion internet.",
                           "Le launcher retente automatiquement.", "Nouvelle tentative dans 10s", "Tentative de reconnexion…",
                           "data-command=\"window_minimize\"", "data-command=\"window_toggle_maximize\"",
                           "data-command=\"window_close\"", "--corv-background: 240 20% 4.9%", "--corv-accent: 0 0% 85%",
                           "--corv-foreground: 0 0% 100%", "' - Hors ligne'", "Connexion rétablie, chargement…",
                           "Serveur injoignable"}) {
    EXPECT_NE(html.find(text), std::string_view::npos) << text;
  }
  // The charset declaration comes first in the head.
  EXPECT_LT(html.find("<meta charset"), html.find("<meta name"));
}

TEST(CspHashSource, IsTheBase64Sha256OfTheText) {
  // printf 'alert(1)' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(app::shell::csp_hash_source("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

CallContext call(std::string command, std::string window, bool local, std::string origin) {
  CallContext c;
  c.command = std::move(command);
  c.window_label = window;
  c.webview_label = std::move(window);
  c.origin.local = local;
  c.origin.origin = std::move(origin);
  return c;
}

// The access tables built as the program builds them, for the front-end settings `frontend`.
std::optional<app::context::AccessAuthority> authority_for(const FrontendSettings& frontend) {
  app::context::ContextSettings settings;
  settings.frontend = frontend;
  auto context = app::context::generated_context(app::shell::LocalPages(frontend), settings);
  if (!context) return std::nullopt;
  return std::move(context->access);
}

bool allows(const app::context::AccessAuthority& access, const CallContext& c) {
  return access
      .check_command_access(c.command, c.window_label, c.webview_label,
                            app::context::Caller{c.origin.local, c.origin.origin})
      .has_value();
}

TEST(AccessPolicy, AdmitsTheApplicationsCommandsFromMainOnItsOwnPagesAndTheTwoFrontEndsOnly) {
  const auto policy = authority_for(kRelease);
  ASSERT_TRUE(policy.has_value());
  struct Case {
    CallContext call;
    bool allowed;
  };
  const Case cases[] = {
      {call("app_get_version", "main", true, "app://localhost"), true},
      {call("game_launch", "main", false, "https://front.example"), true},
      {call("db_backup", "main", false, "https://front2.example"), true},
      {call("notify", "main", false, "https://FRONT.example"), true},
      {call("game_launch", "main", false, "http://front.example"), false},       // plain http
      {call("game_launch", "main", false, "https://front.example:8443"), false},  // another port
      {call("game_launch", "main", false, "https://evil.example"), false},
      {call("game_launch", "main", false, "https://front.example.evil.example"), false},
      {call("game_launch", "main", false, "null"), false},  // about:blank, data:, sandboxed frames
      {call("game_launch", "main", false, "file://"), false},
      {call("game_launch", "main", false, ""), false},
      {call("game_launch", "splash", true, "app://localhost"), false},
      {call("game_launch", "ms-login", false, "https://front.example"), false},
      {call("game_launch", "Main", true, "app://localhost"), false},
      {call("Notify", "main", true, "app://localhost"), false},  // not a command of the application
      {call("not_a_command", "main", true, "app://localhost"), false},
      {call(" notify", "main", true, "app://localhost"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allows(*policy, c.call), c.allowed) << c.call.command << " from " << c.call.window_label << " at '"
                                                  << c.call.origin.origin << "'";
  }
}

TEST(OriginPattern, ParsesOriginsAndMatchesPortsExactly) {
  using app::context::UrlPattern;
  using Kind = app::context::PatternError::Kind;
  using testsupport::FailsWith;
  EXPECT_THAT(UrlPattern::compile("https://host/path"), FailsWith(Kind::LiteralPath));
  EXPECT_THAT(UrlPattern::compile("https://user@host"), FailsWith(Kind::Credentials));
  EXPECT_THAT(UrlPattern::compile("host"), FailsWith(Kind::NotAnOrigin));
  EXPECT_THAT(UrlPattern::compile("https://"), FailsWith(Kind::NotAnOrigin));
  // Any port is not a form the access tables take.
  EXPECT_THAT(UrlPattern::compile("http://127.0.0.1:*"), FailsWith(Kind::NotAnOrigin));
  auto fixed = UrlPattern::compile("http://127.0.0.1:8080");
  ASSERT_TRUE(fixed.has_value());
  EXPECT_TRUE(fixed->matches("http://127.0.0.1:8080"));
  EXPECT_FALSE(fixed->matches("http://127.0.0.1:8081"));
  EXPECT_FALSE(fixed->matches("http://127.0.0.1"));
  EXPECT_FALSE(authority_for(FrontendSettings{"https://ok.example", "not an origin", "", ""}).has_value());
}

TEST(FrontendAddress, IsJudgedByTheOriginTheEngineWillReport) {
  const auto policy = authority_for(app::shell::frontend_settings_for_hosts("front.example", "127.0.0.1:8443"));
  ASSERT_TRUE(policy.has_value());
  const app::shell::FrontendAdmission admitted = [&](std::string_view origin) {
    return allows(*policy, call("frontend_ready", "main", false, std::string(origin)));
  };
  struct Case {
    const char* url;
    FrontendVerdict verdict;
    const char* origin;
  };
  const Case cases[] = {
      {"https://front.example/", FrontendVerdict::Admitted, "https://front.example"},
      {"https://FRONT.Example:443/app?x=1#top", FrontendVerdict::Admitted, "https://front.example"},
      {"https://user:secret@front.example/", FrontendVerdict::Admitted, "https://front.example"},
      {"https://127.0.0.1:8443/index.html", FrontendVerdict::Admitted, "https://127.0.0.1:8443"},
      {"http://front.example/", FrontendVerdict::NotAdmitted, "http://front.example"},
      {"https://front.example:8443/", FrontendVerdict::NotAdmitted, "https://front.example:8443"},
      {"https://localhost:8443/", FrontendVerdict::NotAdmitted, "https://localhost:8443"},
      {"https://127.0.0.1/", FrontendVerdict::NotAdmitted, "https://127.0.0.1"},
      {"https://[::1]:8443/", FrontendVerdict::NotAdmitted, "https://[::1]:8443"},
      {"https://bücher.example/", FrontendVerdict::NotAdmitted, "https://xn--bcher-kva.example"},
      {"", FrontendVerdict::Invalid, ""},
      {"front.example", FrontendVerdict::Invalid, ""},
      {"not an address", FrontendVerdict::Invalid, ""},
      {"https://", FrontendVerdict::Invalid, ""},
      {"https:///path", FrontendVerdict::Invalid, ""},
      {" https://front.example/", FrontendVerdict::Invalid, ""},
      {"https://front example/", FrontendVerdict::Invalid, ""},
      {"ftp://front.example/", FrontendVerdict::Invalid, ""},
      {"file:///etc/passwd", FrontendVerdict::Invalid, ""},
      {"javascript:alert(1)", FrontendVerdict::Invalid, ""},
      {"app://localhost/offline.html", FrontendVerdict::Invalid, ""},
      {"about:blank", FrontendVerdict::Invalid, ""},
  };
  for (const auto& c : cases) {
    const auto check = app::shell::check_frontend_address(c.url, admitted);
    EXPECT_EQ(check.verdict, c.verdict) << "'" << c.url << "'";
    EXPECT_EQ(check.origin, c.origin) << "'" << c.url << "'";
  }
}

TEST(FrontendAddress, WarningsNameTheOriginOrTheSourceButNeverAnInvalidAddress) {
  using app::shell::FrontendAddressCheck;
  EXPECT_EQ(app::shell::frontend_warning({FrontendVerdict::Admitted, "https://front.example"}, true), std::nullopt);
  EXPECT_EQ(app::shell::frontend_warning({FrontendVerdict::NotAdmitted, "https://localhost:8443"}, true),
            "[boot] le front end https://localhost:8443 n est pas une origine admise : ses commandes seront refusees");
  EXPECT_EQ(app::shell::frontend_warning(FrontendAddressCheck{}, true),
            "[boot] CORV_FRONTEND_URL n est pas une adresse http(s) valide : page hors ligne");
  EXPECT_EQ(app::shell::frontend_warning(FrontendAddressCheck{}, false),
            "[boot] l adresse du front end de la build n est pas une adresse http(s) valide : page hors ligne");
}

TEST(RefusedCallLog, WritesOneLinePerCommandAndOriginWithoutArguments) {
  testsupport::LogCapture logs;
  app::shell::RefusedCallLog refused;
  for (int i = 0; i < 3; ++i) refused.note(call("bridge_ping", "main", false, "https://localhost:8443"));
  refused.note(call("frontend_ready", "main", false, "https://localhost:8443"));
  refused.note(call("bridge_ping", "main", false, "https://other.example"));
  refused.note(call("bridge_ping", "probe", false, "https://other.example"));  // same pair from another window
  refused.note(call("db_get_theme", "main", false, ""));
  // A name the page made up is written without its line breaks, and cut short.
  refused.note(call("x\n[ERROR] forged line", "main", false, "https://other.example"));
  refused.note(call(std::string(500, 'a'), "main", false, "https://other.example"));
  EXPECT_THAT(logs.messages(),
              testing::ElementsAre(
                  "[ipc] appel refuse : commande bridge_ping depuis https://localhost:8443 (fenetre main)",
                  "[ipc] appel refuse : commande frontend_ready depuis https://localhost:8443 (fenetre main)",
                  "[ipc] appel refuse : commande bridge_ping depuis https://other.example (fenetre main)",
                  "[ipc] appel refuse : commande db_get_theme depuis (aucune origine) (fenetre main)",
                  "[ipc] appel refuse : commande x?[ERROR]?forged?line depuis https://other.example (fenetre main)",
                  "[ipc] appel refuse : commande " + std::string(80, 'a') +
                      "... depuis https://other.example (fenetre main)"));
}

TEST(RefusedCallLog, StopsWritingAfterABoundedNumberOfPairs) {
  testsupport::LogCapture logs;
  app::shell::RefusedCallLog refused;
  const std::size_t limit = app::shell::RefusedCallLog::kMaxEntries;
  for (std::size_t i = 0; i < limit + 50; ++i) {
    refused.note(call("command_" + std::to_string(i), "main", false, "https://other.example"));
  }
  refused.note(call("command_0", "main", false, "https://other.example"));  // already written: still nothing
  const auto messages = logs.messages();
  ASSERT_EQ(messages.size(), limit + 1);
  EXPECT_EQ(messages.back(), "[ipc] trop d appels refuses differents : les suivants ne sont plus journalises");
}

}  // namespace
