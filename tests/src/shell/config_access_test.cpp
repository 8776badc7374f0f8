// The application's configuration: the local pages' policy and headers, the embedded pages and the access
// check of page calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/shell/access.hpp"
#include "src/shell/config.hpp"
#include "src/shell/local_pages.hpp"

namespace {

using app::shell::AccessPolicy;
using app::shell::FrontendSettings;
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

TEST(AccessPolicy, AdmitsTheApplicationsCommandsFromMainOnItsOwnPagesAndTheTwoFrontEndsOnly) {
  const auto policy = AccessPolicy::for_frontend(kRelease);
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
    EXPECT_EQ(policy->allows(c.call), c.allowed) << c.call.command << " from " << c.call.window_label << " at '"
                                                 << c.call.origin.origin << "'";
  }
}

TEST(OriginPattern, ParsesOriginsAndMatchesPortsExactlyOrAny) {
  EXPECT_FALSE(app::shell::OriginPattern::parse("https://host/path").has_value());
  EXPECT_FALSE(app::shell::OriginPattern::parse("https://user@host").has_value());
  EXPECT_FALSE(app::shell::OriginPattern::parse("host").has_value());
  EXPECT_FALSE(app::shell::OriginPattern::parse("https://").has_value());
  auto any_port = app::shell::OriginPattern::parse("http://127.0.0.1:*");
  ASSERT_TRUE(any_port.has_value());
  EXPECT_TRUE(any_port->matches("http://127.0.0.1:40123"));
  EXPECT_TRUE(any_port->matches("http://127.0.0.1"));
  EXPECT_FALSE(any_port->matches("http://localhost:40123"));
  EXPECT_FALSE(any_port->matches("https://127.0.0.1:40123"));
  EXPECT_FALSE(any_port->matches("http://127.0.0.1:*"));
  auto fixed = app::shell::OriginPattern::parse("http://127.0.0.1:8080");
  ASSERT_TRUE(fixed.has_value());
  EXPECT_TRUE(fixed->matches("http://127.0.0.1:8080"));
  EXPECT_FALSE(fixed->matches("http://127.0.0.1:8081"));
  EXPECT_FALSE(fixed->matches("http://127.0.0.1"));
  EXPECT_FALSE(AccessPolicy::for_frontend(FrontendSettings{"https://ok.example", "not an origin", "", ""}).has_value());
}

}  // namespace
