// Windows that decide their own navigations (a navigation filter), and windows for outside pages (no page bridge).

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/application.hpp"
#include "platform/shell/linux/shell_internal.hpp"
#include "platform/shell/ui_queue.hpp"
#include "tests/platform/shell/shell_fixture.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/fake_http_server.hpp"

namespace {

using namespace platform::shell;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class NavigationTest : public testsupport::ShellFixture {};

WindowOptions hidden(std::string label, std::string url) {
  WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  o.visible = false;
  return o;
}

// A page that, once told to go, follows a link into a new window and takes the window through a redirect chain whose last hop the filter refuses.
void serve_hops(testsupport::FakeHttpServer& web) {
  web.server().Get("/start", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("<a id=pop href='/opened' target='_blank'>pop</a><script>") +
                        testsupport::kReportScript +
                        "window.__CORV_IPC__.listen('go', function(){"
                        "  document.getElementById('pop').click(); location.href = '/hop'; });"
                        "report('ready', true);</script>",
                    "text/html");
  });
  web.server().Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hop2"); });
  web.server().Get("/hop2", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/landing?code=abc&state=s");
  });
  web.server().Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>landed</p>", "text/html");
  });
  web.server().Get("/opened", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>opened</p>", "text/html");
  });
}

TEST_F(NavigationTest, TheFilterSeesEveryNavigationRedirectAndNewWindowAndItsRefusalStopsThem) {
  testsupport::FakeHttpServer web;
  serve_hops(web);
  std::atomic<int> refused_requests{0};
  web.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    if (req.path == "/landing" || req.path == "/opened") ++refused_requests;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  web.server().set_keep_alive_max_count(1);  // the engine's idle connections would hold the server's stop
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(make_app());

  std::vector<std::string> seen;
  std::shared_ptr<Window> window;
  ASSERT_TRUE(run_until(
      [&] {
        auto options = hidden("login", web.base_url() + "/start");
        options.navigation_filter = [&](std::string_view url) {
          seen.emplace_back(url);
          if (url.find("/opened") != std::string_view::npos) return false;
          if (url.find("/landing") == std::string_view::npos) return true;
          // Seen and refused: end the loop once the engine has dropped the navigation.
          post_to_ui([&] { app->exit(0); });
          return false;
        };
        window = *app->create_window(std::move(options));
        // Pages may open windows without a click here, so that the page's script can ask for one.
        auto* impl = dynamic_cast<detail::WindowImpl*>(window.get());
        webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(impl->view()), TRUE);
      },
      [&] {
        (void)window->emit("go", "null");
        return false;
      }));

  const std::string base = web.base_url();
  EXPECT_THAT(seen, ElementsAre(base + "/start",  // the first load passes the filter too
                                base + "/opened",  // a new window asked by the page
                                base + "/hop",
                                base + "/hop2",                         // a server redirect
                                base + "/landing?code=abc&state=s"));  // and the next one, with its query
  // Refused: never requested, and no second window.
  EXPECT_EQ(refused_requests.load(), 0);
  EXPECT_EQ(app->windows().size(), 1u);
}

TEST_F(NavigationTest, AWindowWithoutThePageBridgeGetsNoScriptNoCommandAndNoEvent) {
  // The page tells what it sees by navigating to an address that the filter reads.
  ASSERT_TRUE(make_app(
      {{"/outside.html",
         "<script>"
         "var seen = {bridge: typeof window.__CORV_IPC__, marker: typeof window.__marker};"
         "fetch('ipc://localhost/report', {method: 'POST', body: JSON.stringify({key: 'outside', value: 1})})"
         "  .then(function(r){ return r.text(); }).then(function(t){ seen.call = 'answered:' + t; },"
         "                                             function(){ seen.call = 'failed'; })"
         "  .then(function(){ location.href = 'app://localhost/result?' + new URLSearchParams(seen); });"
         "</script>"}}));
  std::string result;
  std::shared_ptr<Window> window;
  ASSERT_TRUE(run_until(
      [&] {
        auto options = hidden("outside", app->local_url("/outside.html"));
        options.page_bridge = false;
        options.init_scripts = {"window.__marker = 1;"};
        options.navigation_filter = [&](std::string_view url) {
          if (url.find("/result?") == std::string_view::npos) return true;
          result = std::string(url);
          post_to_ui([&] { app->exit(0); });
          return false;
        };
        window = *app->create_window(std::move(options));
      },
      [] { return false; }));

  EXPECT_THAT(result, HasSubstr("bridge=undefined"));
  EXPECT_THAT(result, HasSubstr("marker=undefined"));
  EXPECT_THAT(result, Not(HasSubstr("call=answered%3Anull")));  // the call never reached a command
  EXPECT_TRUE(report_calls.empty());
  EXPECT_THAT(window->emit("theme-changed", "\"dark\""), testsupport::FailsWith(WindowErrorKind::Refused));
  EXPECT_THAT(app->emit("theme-changed", "\"dark\""), testsupport::Succeeded());  // the others still get it
}

}  // namespace
