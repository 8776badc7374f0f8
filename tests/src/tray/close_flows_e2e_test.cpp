// End to end on a real window (GTK + WebKitGTK under the virtual display), with the application's own handle and
// window event handler: the page calls commands through the shell's bridge and the dispatcher, the user's close
// goes through the window's ordinary close request, and the stored close behaviour decides. The notification area has no host under the virtual display, so the tray is
// the fake facility, driven the way a user would pick its entries.

#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/shell/application.hpp"
#include "platform/tray/fake_tray.hpp"
#include "src/program/main_window.hpp"
#include "src/program/shell_app.hpp"
#include "src/tray/tray.hpp"
#include "src/window_cmds/window_commands.hpp"
#include "tests/src/tray/app_fakes.hpp"
#include "tests/support/page_harness.hpp"

namespace {

using namespace testsupport;
namespace shell = platform::shell;

constexpr const char* kTitle = "corv-e2e-main";

class CloseFlowsTest : public PageTest {
 protected:
  // Builds the tray state, the application and the dispatcher; the page runs `scenario`.
  void start(const std::string& scenario) {
    app::TrayHooks hooks;
    hooks.stop_active_launch = [this](app::AppHandle&) { steps.push_back("stop-launch"); };
    hooks.release_presence = [this](app::AppHandle&) { steps.push_back("release-presence"); };
    tray = std::make_shared<app::TrayState>(facility, icon_png, std::move(hooks));

    app::add_tray_bodies(bodies.tray, tray);
    app::add_window_bodies(bodies.window);
    ASSERT_TRUE(PageHarness::start(scenario, bodies, "close-flows"));
    handle->states().manage(store.state);
  }

  // What the setup step does: the hidden-frame main window on the page, its close request routed to the close
  // behaviour, and the tray.
  void open_main_window() {
    shell::WindowOptions options;
    options.label = "main";
    options.title = kTitle;
    options.decorations = false;
    options.width = 640;
    options.height = 400;
    main = open_window(std::move(options));
    ASSERT_NE(main, nullptr);
    handlers.close_requested = [this](app::AppHandle& a, app::Window& w, shell::CloseRequest& r) {
      app::on_main_close_requested(a, *tray, *store.state, w, r);
    };
    main->on_event([this](const shell::WindowEvent& e) { app::on_window_event(*handle, *main, e, handlers); });
    ASSERT_TRUE(app::build_tray(*handle, *tray, *store.state).has_value());
  }

  // Runs the loop, the main window first, until something asks it to end.
  int run() {
    return PageHarness::run([this] { open_main_window(); });
  }

  // The close a window manager delivers when the user clicks the close button.
  static void user_closes_main_window() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* target = nullptr;
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
      if (title != nullptr && std::string_view(title) == kTitle) target = GTK_WIDGET(l->data);
    }
    g_list_free(toplevels);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(gtk_widget_get_window(target), nullptr);
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(target)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  }

  std::vector<std::uint8_t> icon_png = tiny_png(8, 8);
  TestStore store;
  app::MainWindowHandlers handlers;
  std::shared_ptr<shell::Window> main;
  std::shared_ptr<platform::tray::FakeTrayFacility> facility = std::make_shared<platform::tray::FakeTrayFacility>();
  std::shared_ptr<app::TrayState> tray;
  app::CommandBodies bodies;
  std::vector<std::string> steps;
};

TEST_F(CloseFlowsTest, StoredQuitEndsTheProgramWithCodeZeroWhenTheUserClosesTheWindow) {
  store.set_config("close_behavior", "quit");
  start("await report('loaded');");
  bool open_after_close = false;
  on_report["loaded"] = [&](const Json&) {
    user_closes_main_window();
    open_after_close = main->is_open();
  };
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(open_after_close) << "the close itself is prevented; the program ends instead";
  EXPECT_TRUE(tray->quitting);
  EXPECT_EQ(steps, (std::vector<std::string>{"stop-launch", "release-presence"}));
}

TEST_F(CloseFlowsTest, StoredMinimizeHidesToTheTrayAndTheProgramKeepsRunning) {
  store.set_config("close_behavior", "minimize");
  start(R"JS(
    const updates = next('check-updates');
    await report('loaded');
    await report('check-updates', await updates);
  )JS");
  struct Seen {
    bool open = false, visible = true, visible_after_open = false;
  } seen;
  on_report["loaded"] = [&](const Json&) {
    user_closes_main_window();
    seen.open = main->is_open();
    seen.visible = main->is_visible().value_or(true);
    // Back from the tray, then the page is asked to check for updates.
    ASSERT_TRUE(facility->last()->activate("open"));
    seen.visible_after_open = main->is_visible().value_or(false);
    ASSERT_TRUE(facility->last()->activate("check-updates"));
  };
  on_report["check-updates"] = [&](const Json&) { ASSERT_TRUE(facility->last()->activate("quit")); };
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(seen.open);
  EXPECT_FALSE(seen.visible);
  EXPECT_TRUE(seen.visible_after_open);
  EXPECT_EQ(reports.count("check-updates"), 1u);
  EXPECT_EQ(reports["check-updates"], Json(nullptr));
  EXPECT_EQ(steps, (std::vector<std::string>{"stop-launch", "release-presence"}));
}

TEST_F(CloseFlowsTest, WithNoStoredBehaviourThePageIsAskedAndItsAnswerFinishesTheClose) {
  start(R"JS(
    const asked = next('close-requested');
    await report('window_close', await call('window_close'));
    await report('close-requested', await asked);
    await report('hidden-while-asking', await call('is_minimized_to_tray'));
    await report('answer', await call('respond_to_close', {action: 'minimize', remember: true}));
    await report('hidden-after-answer', await call('is_minimized_to_tray'));
    await call('respond_to_close', {action: 'quit', remember: false});
  )JS");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(reports["window_close"], Json({{"ok", {{"success", true}}}}));
  EXPECT_EQ(reports["close-requested"], Json({{"trayAvailable", false}}));
  EXPECT_EQ(reports["hidden-while-asking"], Json({{"ok", false}}));
  EXPECT_EQ(reports["answer"], Json({{"ok", {{"success", true}}}}));
  EXPECT_EQ(reports["hidden-after-answer"], Json({{"ok", true}}));
  EXPECT_EQ(store.config("close_behavior"), "minimize");
  EXPECT_EQ(store.on_disk().appConfig.at("close_behavior").value, "minimize");
  EXPECT_TRUE(tray->quitting);
}

TEST_F(CloseFlowsTest, WindowCommandsActOnTheCallingWindow) {
  start(R"JS(
    const r = {};
    r.hide = await call('hide_to_tray');
    r.hiddenAfterHide = await call('is_minimized_to_tray');
    r.show = await call('show_from_tray');
    r.hiddenAfterShow = await call('is_minimized_to_tray');
    r.minimizeToTray = await call('minimize_to_tray');
    r.hiddenAfterMinimizeToTray = await call('is_minimized_to_tray');
    await call('show_from_tray');
    r.maximizedBefore = await call('window_is_maximized');
    const changed = next('window-maximized-changed');
    r.toggle = await call('window_toggle_maximize');
    r.changedTo = await changed;
    r.maximizedAfter = await call('window_is_maximized');
    r.minimize = await call('window_minimize');
    await report('window-commands', r);
  )JS");
  on_report["window-commands"] = [&](const Json&) { application->exit(0); };
  ASSERT_EQ(run(), 0);
  const Json r = reports["window-commands"];
  const Json ok_success = {{"ok", {{"success", true}}}};
  EXPECT_EQ(r["hide"], ok_success);
  EXPECT_EQ(r["hiddenAfterHide"], Json({{"ok", true}}));
  EXPECT_EQ(r["show"], ok_success);
  EXPECT_EQ(r["hiddenAfterShow"], Json({{"ok", false}}));
  EXPECT_EQ(r["minimizeToTray"], ok_success);
  EXPECT_EQ(r["hiddenAfterMinimizeToTray"], Json({{"ok", true}}));
  ASSERT_TRUE(r["maximizedBefore"].contains("ok")) << r.dump();
  EXPECT_EQ(r["toggle"], ok_success);
  // Without a window manager the desktop may not grant the change: the event tells the state it ended in.
  ASSERT_TRUE(r["maximizedAfter"].contains("ok")) << r.dump();
  EXPECT_EQ(r["changedTo"], r["maximizedAfter"]["ok"]);
  EXPECT_EQ(r["minimize"], ok_success);
  EXPECT_TRUE(main->is_open());
  EXPECT_FALSE(tray->quitting);
}

}  // namespace
