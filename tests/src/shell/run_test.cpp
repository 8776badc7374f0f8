// The address variables, the "--hidden" start, the main window's events and second starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/endpoints/endpoint_resolver.hpp"
#include "src/program/main_window.hpp"
#include "src/splash/gate_module.hpp"
#include "tests/src/shell/fake_desktop.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using testing::ElementsAre;
using testsupport::FakeDesktopApp;

TEST(AddressVariables, AreUsableWhenSetValidAndNotBlankAndAreKeptUnchanged) {
  struct Case {
    const char* raw;
    std::optional<std::string> usable;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"   \t\n", std::nullopt},
      {"\xc2\xa0\xe3\x80\x80", std::nullopt},  // no-break space and ideographic space only
      {"https://x/\xff", std::nullopt},        // not UTF-8
      {"https://x/\xed\xa0\x80", std::nullopt},  // an encoded surrogate
      {"\xe2\x82", std::nullopt},              // cut short
      {" https://front.example/ ", " https://front.example/ "},
      {"https://é.example/", "https://é.example/"},
  };
  // A null char pointer must not be streamed, hence the "(unset)" text for the first case.
  for (const auto& c : cases) EXPECT_EQ(app::endpoints::usable_value(c.raw), c.usable) << (c.raw ? c.raw : "(unset)");
}

// Position does not matter: a lone "--hidden" counts even in the place of the program name. The
// match is on the whole argument, so another case, an added value, a single dash or a leading
// space rules it out.
TEST(HiddenStart, IsAnyArgumentExactlyDashDashHidden) {
  EXPECT_TRUE(app::started_hidden({"/usr/bin/AmbervaleMC", "--hidden"}));
  EXPECT_TRUE(app::started_hidden({"--hidden"}));
  EXPECT_FALSE(app::started_hidden({"/usr/bin/AmbervaleMC"}));
  EXPECT_FALSE(app::started_hidden({"prog", "--Hidden", "--hidden=1", "-hidden", " --hidden"}));
}

TEST(WindowEvents, ResizesTellTheMaximisedStateAndThemeChangesReachThePageAndTheIcons) {
  FakeDesktopApp fake;
  auto main = fake.add_window("main");
  app::MainWindowHandlers handlers;
  testsupport::LogCapture logs;

  // The event carries no maximised state. One object serves all three resizes, and the differing
  // results come from what the window answers when queried.
  platform::shell::WindowEvent resized{platform::shell::WindowEventKind::Resized};
  main->maximized = true;
  app::on_window_event(fake, *main, resized, handlers);
  main->maximized = false;
  app::on_window_event(fake, *main, resized, handlers);
  // Stays set for the rest of the test, so the theme change below has to work without a successful
  // query.
  main->fail_queries = true;
  app::on_window_event(fake, *main, resized, handlers);  // state unreadable: nothing sent

  platform::shell::WindowEvent theme{platform::shell::WindowEventKind::ThemeChanged};
  theme.theme = app::Theme::Light;
  app::on_window_event(fake, *main, theme, handlers);

  // These kinds must leave no trace: the lists checked below hold just the two readable resizes
  // and the theme change.
  for (auto kind : {platform::shell::WindowEventKind::Moved, platform::shell::WindowEventKind::Focused,
                    platform::shell::WindowEventKind::ScaleFactorChanged, platform::shell::WindowEventKind::Destroyed}) {
    app::on_window_event(fake, *main, platform::shell::WindowEvent{kind}, handlers);
  }
  // Payloads are JSON text, which is why the theme has quotes inside the string while the booleans
  // have none.
  EXPECT_THAT(fake.events(), ElementsAre(testing::Pair("window-maximized-changed", "true"),
                                         testing::Pair("window-maximized-changed", "false"),
                                         testing::Pair("theme-changed", "\"light\"")));
  EXPECT_THAT(main->actions(), ElementsAre("icon 256x256"));
  EXPECT_THAT(logs.messages(), ElementsAre("icones appliquees pour le theme light"));
}

TEST(WindowEvents, ACloseRequestGoesToTheCloseBehaviourWhenThereIsOne) {
  FakeDesktopApp fake;
  auto main = fake.add_window("main");
  platform::shell::CloseRequest request;
  platform::shell::WindowEvent close{platform::shell::WindowEventKind::CloseRequested};
  // The event points at the request, so a handler's prevent() shows in the local object after the
  // call.
  close.close_request = &request;

  // With no close handler set the request passes through unprevented, which also lets the same
  // object serve the second half.
  app::MainWindowHandlers none;
  app::on_window_event(fake, *main, close, none);
  EXPECT_FALSE(request.prevented());

  app::MainWindowHandlers handlers;
  handlers.close_requested = [](app::AppHandle&, app::Window& w, platform::shell::CloseRequest& r) {
    if (w.label() == "main") r.prevent();
  };
  app::on_window_event(fake, *main, close, handlers);
  EXPECT_TRUE(request.prevented());
}

// The second start's own "--hidden" is ignored: the window is shown although both starts asked for
// a hidden one. Both gate flags must still be false afterwards, since a second start says nothing
// about the page or the update.
TEST(SecondStart, BringsTheMainWindowForwardWithoutTouchingTheGate) {
  FakeDesktopApp fake;
  auto main = fake.add_window("main");
  auto state = app::SplashState::hidden_start();
  testsupport::LogCapture logs;
  app::on_second_instance(fake, *state, {{"prog", "--hidden"}, "/"});
  EXPECT_THAT(main->actions(), ElementsAre("unminimize", "show", "focus"));
  EXPECT_THAT(logs.messages(), ElementsAre("[boot] instance deja ouverte : remontee de la fenetre existante"));
  EXPECT_FALSE(state->frontend_ready.load());
  EXPECT_FALSE(state->update_done.load());
}

TEST(SecondStart, FocusesASplashWindowWhileTheGateIsClosed) {
  FakeDesktopApp fake;
  auto main = fake.add_window("main");
  auto splash = fake.add_window("splash");
  // The temporary state lives until the end of this full expression, long enough for the call. The
  // splash window gets no "show", and the main window is left alone until the gate opens.
  app::on_second_instance(fake, *app::SplashState::normal_start(), {});
  EXPECT_THAT(splash->actions(), ElementsAre("unminimize", "focus"));
  EXPECT_TRUE(main->actions().empty());
}

}  // namespace
