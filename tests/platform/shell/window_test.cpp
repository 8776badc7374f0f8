// Windows: hidden creation, showing and hiding, close requests that handlers may prevent, navigation, icons,
// cookies and the clearing of stored browsing data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/application.hpp"
#include "platform/shell/image.hpp"
#include "platform/shell/ui_queue.hpp"
#include "tests/platform/shell/shell_fixture.hpp"
#include "tests/support/expected_matchers.hpp"

namespace {

using namespace platform::shell;

class WindowTest : public testsupport::ShellFixture {};

// Options for a window that stays off the screen until a test calls show(), so that most settings
// are the same across the tests and only the label differs.
WindowOptions hidden(std::string label) {
  WindowOptions o;
  o.label = std::move(label);
  o.visible = false;
  o.decorations = false;
  o.centered = true;
  o.background = Rgba{13, 15, 20, 255};
  return o;
}

TEST_F(WindowTest, AHiddenWindowShowsAndHidesOnRequestAndLabelsAreUnique) {
  ASSERT_TRUE(make_app());
  auto made = app->create_window(hidden("main"));
  ASSERT_THAT(made, testsupport::Succeeded());
  auto window = *made;
  EXPECT_EQ(window->is_visible(), false);
  EXPECT_THAT(window->show(), testsupport::Succeeded());
  EXPECT_EQ(window->is_visible(), true);
  EXPECT_THAT(window->hide(), testsupport::Succeeded());
  EXPECT_EQ(window->is_visible(), false);
  EXPECT_EQ(app->window("main"), window);
  // Labels are matched with their case: "Main" does not find "main".
  EXPECT_EQ(app->window("Main"), nullptr);
  EXPECT_THAT(app->create_window(hidden("main")), testsupport::FailsWith(WindowErrorKind::DuplicateLabel));
  auto bad = hidden("other");
  bad.url = "not a url";
  // The label "other" is still free, so only the address can be the reason for the refusal.
  EXPECT_THAT(app->create_window(bad), testsupport::FailsWith(WindowErrorKind::InvalidUrl));
  EXPECT_THAT(window->navigate("::nope"), testsupport::FailsWith(WindowErrorKind::InvalidUrl));
  EXPECT_THAT(window->navigate("about:blank"), testsupport::Succeeded());
}

TEST_F(WindowTest, ACloseRequestMayBePreventedAndOtherwiseClosesTheWindow) {
  ASSERT_TRUE(make_app());
  auto window = *app->create_window(hidden("main"));
  bool prevent = true;
  std::vector<WindowEventKind> seen;
  // The handler holds `prevent` and `seen` by reference: changing the flag between the two close()
  // calls changes its answer without registering it again.
  window->on_event([&](const WindowEvent& e) {
    seen.push_back(e.kind);
    if (e.kind == WindowEventKind::CloseRequested && prevent) e.close_request->prevent();
  });
  // A prevented close is still a successful call. The outcome only says that the request was made,
  // so is_open() has to tell whether the window went.
  ASSERT_TRUE(window->close().has_value());
  EXPECT_TRUE(window->is_open());
  prevent = false;
  ASSERT_TRUE(window->close().has_value());
  EXPECT_FALSE(window->is_open());
  EXPECT_EQ(app->window("main"), nullptr);
  // The first close() gives one CloseRequested and stops there; the second gives another
  // CloseRequested and then Destroyed, three events in all.
  EXPECT_EQ(seen, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::CloseRequested,
                                                WindowEventKind::Destroyed}));
  // A closed window's handle stays safe to use: every operation says it is closed.
  for (const auto& outcome : {window->navigate("about:blank"), window->close(), window->show()}) {
    EXPECT_THAT(outcome, testsupport::FailsWith(WindowErrorKind::Closed));
    EXPECT_THAT(outcome, testsupport::FailsWith(&WindowError::message, "the window is closed"));
  }
  EXPECT_THAT(window->is_visible(), testsupport::FailsWith(WindowErrorKind::Closed));
}

TEST_F(WindowTest, TheLoopEndsWithCodeZeroWhenTheLastWindowClosesIfAsked) {
  ASSERT_TRUE(make_app());
  // make_app turns exit_when_last_window_closed off, so this test needs an application of its own.
  // The fixture's one is released before the next is created, so that the two do not exist side by
  // side.
  app.reset();
  ApplicationOptions options;
  options.exit_when_last_window_closed = true;
  auto made = Application::create(std::move(options));
  ASSERT_TRUE(made.has_value()) << made.error();
  app = std::move(*made);
  const int code = app->run([&] {
    auto window = *app->create_window(hidden("main"));
    // The close is posted to the UI queue instead of being made inside the start callback. The
    // closure keeps its own handle, because the local `window` ends with the callback.
    post_to_ui([window] { (void)window->close(); });
  });
  EXPECT_EQ(code, 0);
}

TEST_F(WindowTest, IconsMustMatchTheirSize) {
  ASSERT_TRUE(make_app());
  auto window = *app->create_window(hidden("main"));
  // Four bytes a pixel: 2 x 2 x 4 = 16. Taking one byte off below leaves 15, which no longer fits
  // the stated size.
  RgbaImage icon{2, 2, std::vector<std::uint8_t>(16, 200)};
  EXPECT_TRUE(window->set_icon(icon).has_value());
  icon.pixels.pop_back();
  EXPECT_THAT(window->set_icon(icon), testsupport::FailsWith(WindowErrorKind::InvalidImage));
}

TEST_F(WindowTest, CookiesAreStoredAndClearingTheBrowsingDataRemovesThem) {
  ASSERT_TRUE(make_app());
  std::vector<std::string> steps;
  // No page reports here, so the `done` condition is never consulted and simply returns false. The
  // run succeeds through app->exit(0) in the innermost callback, which gives run_until its code 0.
  ASSERT_TRUE(run_until(
      [&] {
        auto window = *app->create_window(hidden("main"));
        Cookie cookie;
        cookie.name = "front";
        cookie.value = "granted";
        cookie.domain = "127.0.0.1";
        cookie.expires = std::chrono::system_clock::now() + std::chrono::hours(1);
        cookie.http_only = true;
        cookie.same_site = platform::shell::SameSite::Lax;
        // Each step starts inside the callback of the one before, which fixes their order. The
        // closures copy `window`, since the local handle is gone by the time they run; `steps` can
        // be held by reference because run_until blocks until the loop has ended.
        window->set_cookie(cookie, [&, window](WindowResult<> set) {
          steps.push_back(set ? "set" : "set failed: " + set.error().message);
          window->get_cookies("http://127.0.0.1/", [&, window](auto found) {
            const bool kept = found && found->size() == 1 && (*found)[0].value == "granted" &&
                              (*found)[0].http_only && (*found)[0].same_site == platform::shell::SameSite::Lax;
            steps.push_back(kept ? "found" : "not found");
            window->clear_browsing_data([&, window](WindowResult<> cleared) {
              steps.push_back(cleared ? "cleared" : "clear failed: " + cleared.error().message);
              window->get_cookies("http://127.0.0.1/", [&](auto again) {
                steps.push_back(again && again->empty() ? "gone" : "still there");
                app->exit(0);
              });
            });
          });
        });
      },
      [] { return false; }));
  // A step that fails adds a different text, so the comparison shows how far the chain came and
  // where it broke.
  EXPECT_EQ(steps, (std::vector<std::string>{"set", "found", "cleared", "gone"}));
}

}  // namespace
