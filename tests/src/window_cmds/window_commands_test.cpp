// The window commands through the dispatcher, on recording windows: which window they act on, their replies
// and rejections, and the maximised-state event.

#include <gtest/gtest.h>

#include "src/window_cmds/window_commands.hpp"
#include "tests/src/tray/app_fakes.hpp"

namespace {

using namespace testsupport;
using Events = std::vector<std::pair<std::string, std::string>>;

// Sends commands by name, with an empty JSON object as arguments, and checks the reply's JSON text
// against what the window recorded: its flags, its ordered calls and its emitted events.
// GoogleTest builds a new fixture for each test, so windows and injected failures never carry over
// between tests. Within a test they last until overwritten, so failures are set before the call
// they should affect.
class WindowCommandsTest : public ::testing::Test {
 protected:
  WindowCommandsTest() {
    main = app->add_window("main");
    other = app->add_window("other");
    // Filled before the dispatcher is built from it, so the window commands are present however
    // the dispatcher keeps the table.
    app::add_window_bodies(bodies.window);
    dispatcher = std::make_unique<app::Dispatcher>(bodies);
  }

  app::CallReply call(const std::string& command, const std::string& window = "main") {
    return call_sync(*dispatcher, app, command, "{}", window);
  }

  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<RecordingWindow> main;
  std::shared_ptr<RecordingWindow> other;
  app::CommandBodies bodies;
  std::unique_ptr<app::Dispatcher> dispatcher;
};

TEST_F(WindowCommandsTest, CommandsActOnTheCallingWindowOnly) {
  EXPECT_EQ(call("hide_to_tray", "other").json, R"({"success":true})");
  EXPECT_EQ(call("window_minimize", "other").json, R"({"success":true})");
  EXPECT_EQ(call("window_toggle_maximize", "other").json, R"({"success":true})");
  EXPECT_FALSE(other->visible);
  EXPECT_TRUE(other->minimized);
  EXPECT_TRUE(other->maximized);
  // The calling window's label is the only thing that tells the two apart, so a command that fell
  // back to "main" would leave a trace here.
  EXPECT_TRUE(main->calls.empty());
  EXPECT_TRUE(main->events.empty());
  EXPECT_EQ(call("is_minimized_to_tray", "other").json, "true");
  EXPECT_EQ(call("is_minimized_to_tray", "main").json, "false");
}

TEST_F(WindowCommandsTest, FailuresRejectWithTheWindowsTextWhereTheReplyAdmitsThem) {
  struct Case {
    const char* command;
    const char* failing;
  };
  const std::vector<Case> rejecting = {
      {"window_close", "close"},
      {"window_minimize", "minimize"},
      {"window_is_maximized", "is_maximized"},
      {"window_toggle_maximize", "is_maximized"},
      {"window_toggle_maximize", "maximize"},
  };
  for (const auto& c : rejecting) {
    // The assignment replaces the whole map, so one operation fails at a time. Toggling appears
    // twice in the table because it can fail while reading the state or while changing it.
    main->failures = {{c.failing, "the window is closed"}};
    const auto reply = call(c.command);
    EXPECT_FALSE(reply.resolved()) << c.command << " / " << c.failing;
    EXPECT_EQ(reply.json, R"("the window is closed")") << c.command << " / " << c.failing;
  }
  // Events are not cleared between cases, so this covers both failed toggles at once.
  EXPECT_TRUE(main->events.empty());

  // These never reject: the failure is dropped.
  main->failures = {{"hide", "x"}, {"show", "x"}, {"unminimize", "x"}, {"set_focus", "x"}, {"is_visible", "x"}};
  for (const char* command : {"hide_to_tray", "minimize_to_tray", "show_from_tray"}) {
    const auto reply = call(command);
    EXPECT_TRUE(reply.resolved()) << command;
    EXPECT_EQ(reply.json, R"({"success":true})") << command;
  }
  // Visibility that cannot be read counts as hidden.
  EXPECT_EQ(call("is_minimized_to_tray").json, "true");
}

TEST_F(WindowCommandsTest, ToggleMaximizeFlipsTheStateAndTellsThePageTheNewOne) {
  EXPECT_EQ(call("window_toggle_maximize").json, R"({"success":true})");
  EXPECT_TRUE(main->maximized);
  EXPECT_EQ(call("window_is_maximized").json, "true");
  EXPECT_EQ(call("window_toggle_maximize").json, R"({"success":true})");
  EXPECT_FALSE(main->maximized);
  EXPECT_EQ(call("window_is_maximized").json, "false");
  EXPECT_EQ(main->events, (Events{{"window-maximized-changed", "true"}, {"window-maximized-changed", "false"}}));
  // Reading the state leaves no entry here, although window_is_maximized ran between the toggles.
  // Each event follows its change: false to true gives maximize then emit, true to false gives
  // unmaximize then emit.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"maximize", "emit", "unmaximize", "emit"}));

  // A state that cannot be read back after the change rejects, without an event.
  main->events.clear();
  main->failures = {{"unmaximize", "refused"}};
  // Set by hand so that the toggle picks unmaximize, the operation made to fail; the refusal
  // rejects the command before anything is emitted.
  main->maximized = true;
  EXPECT_FALSE(call("window_toggle_maximize").resolved());
  EXPECT_TRUE(main->events.empty());

  // A failed event does not fail the command.
  main->failures = {{"emit", "page gone"}};
  EXPECT_EQ(call("window_toggle_maximize").json, R"({"success":true})");
}

TEST_F(WindowCommandsTest, MinimizeToTrayHidesExactlyAsHideToTrayDoes) {
  // Each command gets its own window, so the two call lists can be compared and the order in which
  // the arguments are evaluated does not matter.
  EXPECT_EQ(call("minimize_to_tray").json, call("hide_to_tray", "other").json);
  EXPECT_EQ(main->calls, other->calls);
  EXPECT_EQ(main->calls, std::vector<std::string>{"hide"});
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_EQ(call("is_minimized_to_tray").json, "true");
}

TEST_F(WindowCommandsTest, AVisibleMinimisedWindowIsNotInTheTray) {
  EXPECT_EQ(call("window_minimize").json, R"({"success":true})");
  EXPECT_TRUE(main->minimized);
  // The reply follows visibility, which minimising leaves untouched.
  EXPECT_EQ(call("is_minimized_to_tray").json, "false");
}

TEST_F(WindowCommandsTest, ShowFromTrayUnminimisesShowsAndFocusesEvenAfterAFailedStep) {
  main->visible = false;
  main->minimized = true;
  main->failures = {{"unminimize", "nope"}};
  EXPECT_EQ(call("show_from_tray").json, R"({"success":true})");
  // The failed unminimize is still recorded, and the two later steps run in the same order as
  // after a success.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
}

TEST_F(WindowCommandsTest, WindowCloseGoesThroughTheCloseRequest) {
  bool asked = false;
  // The handler holds a reference to a local, so it may only run while this test body does.
  other->close_handler = [&](const std::function<void()>& prevent) {
    asked = true;
    prevent();
  };
  // Success means the close was requested, not that the window went away: the handler prevents it
  // and the window stays open. Without a handler, as on "main" below, the same command closes it.
  EXPECT_EQ(call("window_close", "other").json, R"({"success":true})");
  EXPECT_TRUE(asked);
  EXPECT_TRUE(other->open);
  EXPECT_EQ(call("window_close", "main").json, R"({"success":true})");
  EXPECT_FALSE(main->open);
}

}  // namespace
