// The tray icon and its menu (through the fake facility), the connection status, the main window's close
// behaviour, the page's answer to the close question and quitting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/tray/fake_tray.hpp"
#include "src/tray/tray.hpp"
#include "src/window_cmds/window_commands.hpp"
#include "tests/src/tray/app_fakes.hpp"
#include "tests/support/expected_matchers.hpp"

namespace {

using namespace testsupport;
using platform::tray::FakeTrayFacility;
using platform::tray::IconEvent;
using platform::tray::IconEventKind;
using platform::tray::Menu;
using platform::tray::MenuEntry;
using platform::tray::MouseButton;

// The close question's payload when no notification area shows the icon (none in these tests, unless said).
const std::string kAskedWithoutTray = R"({"trayAvailable":false})";

// Built on first use and kept until the program ends, so a tray state may refer to the bytes for
// as long as it likes. Width and height differ so that swapping them would be noticed.
const std::vector<std::uint8_t>& icon_png() {
  static const std::vector<std::uint8_t> png = tiny_png(4, 3);
  return png;
}

// The whole menu with just the status text left open. Tests compare it with ==, so a changed id,
// label, separator or order fails them, as does a status entry that became clickable (its false
// means disabled).
Menu expected_menu(const char* status) {
  return Menu{{
      MenuEntry::item("open", "Ouvrir AmbervaleMC"),
      MenuEntry::submenu("Statut de connexion", {MenuEntry::item("connection-status", status, false)}),
      MenuEntry::separator(),
      MenuEntry::item("check-updates", "Vérifier les mises à jour"),
      MenuEntry::separator(),
      MenuEntry::item("open-appdata", "Ouvrir le dossier AppData"),
      MenuEntry::submenu("Paramètres de fermeture",
                         {MenuEntry::item("reset-close-behavior", "Réinitialiser le comportement de fermeture")}),
      MenuEntry::separator(),
      MenuEntry::item("quit", "Quitter"),
  }};
}

// Wires the real tray and window command bodies to the recording app, a private store and the fake
// tray facility. Tests act through the icon, the dispatcher or the window, then look at the
// recorded calls, events, steps and exit codes.
class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    main = app->add_window("main");
    // Routes a close of the fake window into the code under test. The lambda reads tray when it
    // runs, so it can be set here although tray is created further down; no close may happen
    // before that.
    main->close_handler = [this](const std::function<void()>& prevent) {
      app::on_main_close_requested(*app, *tray, *store.state, *main, prevent);
    };
    // Command bodies get the app handle, not this fixture, so the store has to be reachable
    // through the handle's states.
    app->states().manage(store.state);
    app::TrayHooks hooks;
    hooks.stop_active_launch = [this](app::AppHandle&) {
      // The text captures the order of quitting: whether the flag was already up when the launch
      // was stopped, and, by an extra step, whether exit had already been called.
      steps.push_back(tray->quitting ? "stop-launch (quitting)" : "stop-launch");
      if (!app->exit_codes.empty()) steps.push_back("exit came first");
    };
    hooks.release_presence = [this](app::AppHandle&) { steps.push_back("release-presence"); };
    hooks.roaming_folder = [this]() -> std::expected<std::filesystem::path, std::string> {
      // Looked up at call time, so a test can set or change the error after the icon is built.
      if (roaming_error) return std::unexpected(*roaming_error);
      return std::filesystem::path("/home/player/.local/share");
    };
    hooks.open_folder = [this](const std::filesystem::path& p) -> std::expected<void, std::string> {
      // Noted before the error check, so a failed attempt counts as well.
      opened.push_back(p);
      if (open_error) return std::unexpected(*open_error);
      return {};
    };
    tray = std::make_shared<app::TrayState>(facility, icon_png(), std::move(hooks));
    app::add_tray_bodies(bodies.tray, tray);
    app::add_window_bodies(bodies.window);
    // Made last, once both groups of bodies are filled in.
    dispatcher = std::make_unique<app::Dispatcher>(bodies);
  }

  // Goes through the real build_tray and returns the icon the facility made most recently, for the
  // test to click on or to make fail.
  platform::tray::FakeTrayIcon& built_icon() {
    EXPECT_TRUE(app::build_tray(*app, *tray, *store.state).has_value());
    return *facility->last();
  }

  // For commands expected to resolve; a rejection fails the test and shows the command with its
  // error JSON.
  Json call(const std::string& command, const std::string& arguments = "{}") {
    const auto reply = call_sync(*dispatcher, app, command, arguments);
    EXPECT_TRUE(reply.resolved()) << command << " " << reply.json;
    return Json::parse(reply.json);
  }

  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<RecordingWindow> main;
  TestStore store;
  std::shared_ptr<FakeTrayFacility> facility = std::make_shared<FakeTrayFacility>();
  std::shared_ptr<app::TrayState> tray;
  // What the quit hooks did, in order.
  std::vector<std::string> steps;
  std::vector<std::filesystem::path> opened;
  // When set, the roaming folder lookup fails with this text, and open_error does the same for
  // opening a folder.
  std::optional<std::string> roaming_error;
  std::optional<std::string> open_error;
  app::CommandBodies bodies;
  std::unique_ptr<app::Dispatcher> dispatcher;
};

TEST_F(TrayTest, BuildTrayMakesTheIconWithItsMenuImageAndTooltipAndKeepsIt) {
  ASSERT_TRUE(app::build_tray(*app, *tray, *store.state).has_value());
  ASSERT_EQ(facility->icons().size(), 1u);
  const auto& icon = *facility->last();
  EXPECT_EQ(icon.options().id, "main");
  EXPECT_EQ(icon.options().tooltip, "AmbervaleMC");
  EXPECT_FALSE(icon.options().menu_on_left_click);
  EXPECT_EQ(icon.menu(), expected_menu("Déconnecté"));
  EXPECT_EQ(icon.image().width, 4);
  EXPECT_EQ(icon.image().height, 3);
  // Four bytes for each of the 4 x 3 pixels, 48 in all; the first is the red value that tiny_png
  // wrote, so the channel order survived decoding.
  EXPECT_EQ(icon.image().pixels.size(), 4u * 3u * 4u);
  EXPECT_EQ(icon.image().pixels[0], 0xC0);
  // The state must hold the very icon the facility created, since later menu and image changes go
  // through the state.
  EXPECT_EQ(core::lock_or_recover(tray->tray)->get(), facility->last().get());
}

TEST_F(TrayTest, BuildTrayReportsTheFirstFailureAndKeepsNoIcon) {
  // The facility refuses.
  facility->fail_create = "no notification area";
  using Kind = app::TrayError::Kind;
  EXPECT_THAT(app::build_tray(*app, *tray, *store.state),
              testsupport::FailsWith(app::TrayError{Kind::Refused, "no notification area"}));
  EXPECT_EQ(core::lock_or_recover(tray->tray)->get(), nullptr);

  // The embedded image does not decode: the facility is never asked.
  facility->fail_create.reset();
  // Begins like a PNG but departs from the signature at the fifth byte.
  static const std::vector<std::uint8_t> broken = {0x89, 'P', 'N', 'G', 1, 2, 3};
  app::TrayState broken_state(facility, broken);
  EXPECT_THAT(app::build_tray(*app, broken_state, *store.state), testsupport::FailsWith(Kind::Image));
  EXPECT_TRUE(facility->icons().empty());

  // No notification area at all.
  app::TrayState without_facility(nullptr, icon_png());
  EXPECT_THAT(app::build_tray(*app, without_facility, *store.state), testsupport::FailsWith(Kind::NoFacility));
}

TEST_F(TrayTest, UpdateTrayStatusShowsConnectedOnlyForABooleanTrue) {
  auto& icon = built_icon();
  struct Case {
    std::string arguments;
    const char* shown;
  };
  // The second and fourth cases follow a connected one, so the text "yes" and a missing payload
  // are seen to turn the status back, not just to leave it alone.
  const std::vector<Case> cases = {
      {with_payload(R"({"isConnected":true})"), "Connecté"},
      {with_payload(R"({"isConnected":"yes"})"), "Déconnecté"},
      {with_payload(R"({"isConnected":true})"), "Connecté"},
      {"{}", "Déconnecté"},
      {with_payload(R"({"isConnected":1})"), "Déconnecté"},
      {with_payload("true"), "Déconnecté"},
      {with_payload(R"({"connected":true})"), "Déconnecté"},
      {with_payload(R"({"isConnected":false})"), "Déconnecté"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("update_tray_status", c.arguments), Json({{"success", true}})) << c.arguments;
    EXPECT_EQ(icon.menu(), expected_menu(c.shown)) << c.arguments;
  }
  // Eight calls make eight menu changes, even where the status stays the same, and the menu given
  // at build time is not counted.
  EXPECT_EQ(icon.menu_changes(), static_cast<int>(cases.size()));
}

TEST_F(TrayTest, UpdateTrayStatusWithoutIconOrWithAFailingMenuStillSucceeds) {
  // No icon exists yet: the command has no menu to change but still remembers the status.
  EXPECT_EQ(call("update_tray_status", with_payload(R"({"isConnected":true})")), Json({{"success", true}}));
  EXPECT_TRUE(*core::lock_or_recover(tray->connected));

  auto& icon = built_icon();
  icon.fail_set_menu = "menu refused";
  EXPECT_EQ(call("update_tray_status", with_payload(R"({"isConnected":true})")), Json({{"success", true}}));
  // The menu is still the one from the build, which starts as disconnected although connected was
  // already true by then.
  EXPECT_EQ(icon.menu(), expected_menu("Déconnecté"));
}

TEST_F(TrayTest, OpenBringsBackAMinimisedHiddenMainWindowWithFocus) {
  auto& icon = built_icon();
  // Set directly on the fields, so calls stays empty and holds just what the menu entry causes.
  main->visible = false;
  main->minimized = true;
  ASSERT_TRUE(icon.activate("open"));
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);

  // Each step's failure leaves the next steps to run.
  main->calls.clear();
  // Both refused steps are still recorded, and reaching set_focus shows that neither ended the
  // sequence.
  main->failures = {{"unminimize", "x"}, {"show", "y"}};
  ASSERT_TRUE(icon.activate("open"));
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));

  // Without a main window nothing happens.
  app->windows.clear();
  EXPECT_TRUE(icon.activate("open"));
}

TEST_F(TrayTest, CheckUpdatesShowsTheMainWindowAndTellsItsPage) {
  auto& icon = built_icon();
  main->visible = false;
  ASSERT_TRUE(icon.activate("check-updates"));
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "set_focus", "emit"}));
  // The event comes after the window was brought back, carries JSON null and goes to this window
  // alone, not through the app's broadcast.
  EXPECT_EQ(main->events, (std::vector<std::pair<std::string, std::string>>{{"check-updates", "null"}}));
  EXPECT_TRUE(app->events.empty());
}

TEST_F(TrayTest, OpenAppDataOpensTheRoamingFolderAndDropsFailures) {
  auto& icon = built_icon();
  ASSERT_TRUE(icon.activate("open-appdata"));
  EXPECT_EQ(opened, (std::vector<std::filesystem::path>{"/home/player/.local/share"}));

  // The hook notes the folder before it fails, so the count rises to two and the error goes no
  // further.
  open_error = "no file manager";
  EXPECT_TRUE(icon.activate("open-appdata"));
  EXPECT_EQ(opened.size(), 2u);

  // Without a folder there is nothing to open: the open hook is not reached and the count stays at
  // two.
  roaming_error = "unknown path";
  EXPECT_TRUE(icon.activate("open-appdata"));
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_TRUE(app->exit_codes.empty());
  EXPECT_TRUE(main->calls.empty());
}

TEST_F(TrayTest, ResetCloseBehaviourStoresTheEmptyTextSoTheNextCloseAsksThePage) {
  auto& icon = built_icon();
  store.set_config("close_behavior", "quit");
  ASSERT_TRUE(icon.activate("reset-close-behavior"));
  // The entry is kept with an empty text, not removed; a missing entry would compare as nullopt.
  EXPECT_EQ(store.config("close_behavior"), "");
  EXPECT_EQ(store.on_disk().appConfig.at("close_behavior").value, "");
  EXPECT_FALSE(store.on_disk().appConfig.at("close_behavior").description.has_value());

  // The close itself reports success even though it was prevented; the window staying open and the
  // question to the page show what happened.
  ASSERT_TRUE(main->close().has_value());
  EXPECT_TRUE(main->open);
  EXPECT_EQ(main->events, (std::vector<std::pair<std::string, std::string>>{{"close-requested", kAskedWithoutTray}}));
  EXPECT_TRUE(app->exit_codes.empty());
}

TEST_F(TrayTest, QuitFromTheMenuStopsTheGameReleasesPresenceAndExitsWithZero) {
  auto& icon = built_icon();
  ASSERT_TRUE(icon.activate("quit"));
  EXPECT_TRUE(tray->quitting);
  // The flag has to be up before the launch is stopped, and exit has to come after that; otherwise
  // the first text would lack its suffix or "exit came first" would follow.
  EXPECT_EQ(steps, (std::vector<std::string>{"stop-launch (quitting)", "release-presence"}));
  EXPECT_EQ(app->exit_codes, std::vector<int>{0});
}

TEST_F(TrayTest, QuittingGoesOnWhenAnotherPartFails) {
  auto failing = std::make_shared<RecordingApp>();
  app::TrayHooks hooks;
  // The exception must stay inside quit_app: presence is still released and the program still
  // exits with zero.
  hooks.stop_active_launch = [](app::AppHandle&) { throw std::runtime_error("launch gone"); };
  hooks.release_presence = [this](app::AppHandle&) { steps.push_back("release-presence"); };
  auto state = std::make_shared<app::TrayState>(facility, icon_png(), std::move(hooks));
  app::quit_app(*failing, *state);
  EXPECT_TRUE(state->quitting);
  EXPECT_EQ(steps, std::vector<std::string>{"release-presence"});
  EXPECT_EQ(failing->exit_codes, std::vector<int>{0});
}

TEST_F(TrayTest, OnlyEnabledItemsOfTheCurrentMenuCanBePickedAndUnknownIdsDoNothing) {
  auto& icon = built_icon();
  // Refused because the status entry is disabled; the next id is refused because it differs from
  // quit in case.
  EXPECT_FALSE(icon.activate("connection-status"));
  EXPECT_FALSE(icon.activate("Quit"));
  // Calls the handler directly, past the icon's own check, to show that ids are matched exactly:
  // no case folding and no trimming of the trailing space.
  app::on_tray_menu_event(*app, *tray, *store.state, "Quit");
  app::on_tray_menu_event(*app, *tray, *store.state, "open ");
  app::on_tray_menu_event(*app, *tray, *store.state, "");
  EXPECT_TRUE(main->calls.empty());
  EXPECT_TRUE(app->exit_codes.empty());
  EXPECT_FALSE(tray->quitting);
}

TEST_F(TrayTest, OnlyALeftDoubleClickOnTheIconShowsTheMainWindow) {
  auto& icon = built_icon();
  // Near misses: the double click with another button, the left button with a single click, and
  // plain pointer movement.
  const std::vector<IconEvent> ignored = {
      {IconEventKind::DoubleClick, MouseButton::Right, 5, 5}, {IconEventKind::DoubleClick, MouseButton::Middle, 5, 5},
      {IconEventKind::Click, MouseButton::Left, 5, 5},        {IconEventKind::Click, MouseButton::Right, 5, 5},
      {IconEventKind::Enter, MouseButton::None, 5, 5},        {IconEventKind::Move, MouseButton::None, 6, 5},
      {IconEventKind::Leave, MouseButton::None, 9, 9},
  };
  main->visible = false;
  main->minimized = true;
  for (const auto& e : ignored) icon.raise(e);
  EXPECT_TRUE(main->calls.empty());

  icon.raise({IconEventKind::DoubleClick, MouseButton::Left, 5, 5});
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
}

TEST_F(TrayTest, ClosingTheMainWindowFollowsTheStoredCloseBehaviour) {
  struct Case {
    std::optional<std::string> stored;
    bool hidden;
    bool asked;
    bool quit;
  };
  // Just the exact texts minimize and quit act on their own. Nothing stored, the empty text, an
  // unknown word and "Quit" with a capital all lead to the question.
  const std::vector<Case> cases = {
      {std::nullopt, false, true, false}, {"", false, true, false},         {"later", false, true, false},
      {"Quit", false, true, false},       {"minimize", true, false, false}, {"quit", false, false, true},
  };
  for (const auto& c : cases) {
    RecordingApp local;
    TestStore local_store;
    if (c.stored) local_store.set_config("close_behavior", *c.stored);
    // Fresh for each case, because a raised quitting flag would let later closes through. It has
    // no hooks, so the quit case also shows that quitting works without them.
    auto state = std::make_shared<app::TrayState>(facility, icon_png());
    auto window = local.add_window("main");
    bool prevented = false;
    app::on_main_close_requested(local, *state, *local_store.state, *window, [&] { prevented = true; });

    const std::string label = c.stored ? "\"" + *c.stored + "\"" : "no entry";
    // Holds even for quit: this close is stopped and the program ends through exit instead.
    EXPECT_TRUE(prevented) << label;
    EXPECT_EQ(!window->visible, c.hidden) << label;
    EXPECT_EQ(!window->events.empty(), c.asked) << label;
    if (c.asked) {
      EXPECT_EQ(window->events, (std::vector<std::pair<std::string, std::string>>{{"close-requested", kAskedWithoutTray}}));
    }
    EXPECT_EQ(local.exit_codes, c.quit ? std::vector<int>{0} : std::vector<int>{}) << label;
    EXPECT_EQ(state->quitting.load(), c.quit) << label;
  }
}

TEST_F(TrayTest, TheShellsCloseRequestIsPreventedTheSameWay) {
  platform::shell::CloseRequest request;
  app::on_main_close_requested(*app, *tray, *store.state, *main, request);
  EXPECT_TRUE(request.prevented());
  EXPECT_EQ(main->events, (std::vector<std::pair<std::string, std::string>>{{"close-requested", kAskedWithoutTray}}));

  app::quit_app(*app, *tray);
  // A new request is needed, as the first one is already marked prevented. With quitting under way
  // it must pass, or the window would hold up the exit.
  platform::shell::CloseRequest late;
  app::on_main_close_requested(*app, *tray, *store.state, *main, late);
  EXPECT_FALSE(late.prevented());
}

TEST_F(TrayTest, TheCloseQuestionTellsWhetherANotificationAreaShowsTheIcon) {
  const auto asked = [&] {
    // Cleared first, so the returned list holds just the question raised by this request.
    main->events.clear();
    platform::shell::CloseRequest request;
    app::on_main_close_requested(*app, *tray, *store.state, *main, request);
    return main->events;
  };
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(asked(), (Events{{"close-requested", kAskedWithoutTray}})) << "no icon yet";
  auto& icon = built_icon();
  // Having an icon is not enough: the answer stays false until something hosts it, and it is
  // looked up again at each close, as the switch on and off below shows.
  EXPECT_EQ(asked(), (Events{{"close-requested", kAskedWithoutTray}})) << "an icon nobody shows";
  icon.hosted_now = true;
  EXPECT_EQ(asked(), (Events{{"close-requested", R"({"trayAvailable":true})"}}));
  icon.hosted_now = false;  // the notification area went away
  EXPECT_EQ(asked(), (Events{{"close-requested", kAskedWithoutTray}}));
}

TEST_F(TrayTest, TheTrayImageCanBeChangedOnceTheIconExists) {
  // 2 x 2 pixels of four bytes make the 16 bytes.
  const platform::shell::RgbaImage light{2, 2, std::vector<std::uint8_t>(16, 0xEE)};
  // The result has two layers: the outer one is empty when there is no icon, the inner one holds
  // the icon's own answer. A refusal below therefore has an outer value with an error inside.
  EXPECT_FALSE(app::set_tray_image(*tray, light).has_value()) << "no icon yet";
  auto& icon = built_icon();
  auto changed = app::set_tray_image(*tray, light);
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->has_value());
  EXPECT_EQ(icon.image().pixels, light.pixels);
  icon.fail_set_image = "refused";
  changed = app::set_tray_image(*tray, light);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->error(), "refused");
}

TEST_F(TrayTest, OnceQuittingTheCloseRequestIsLetThrough) {
  // Stored so that the test can tell the two rules apart: without the quitting check this close
  // would be prevented and the window hidden.
  store.set_config("close_behavior", "minimize");
  app::quit_app(*app, *tray);
  ASSERT_TRUE(main->close().has_value());
  EXPECT_FALSE(main->open);
  EXPECT_TRUE(main->events.empty());
  EXPECT_EQ(app->exit_codes, std::vector<int>{0});
}

TEST_F(TrayTest, WindowCloseFromThePageWithNoStoredBehaviourAsksAndStillResolves) {
  // The page gets success because its request was handled, although the close was prevented and
  // the window is still open and visible.
  EXPECT_EQ(call("window_close"), Json({{"success", true}}));
  EXPECT_TRUE(main->open);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->events, (std::vector<std::pair<std::string, std::string>>{{"close-requested", kAskedWithoutTray}}));
}

TEST_F(TrayTest, RespondToCloseStoresWhatIsRememberedAndActs) {
  struct Case {
    std::string arguments;
    std::optional<std::string> stored;  // after the call, starting from no entry
    bool hidden;
    bool quit;
  };
  // An unknown or empty action with remember is stored as quit but does not quit now, while cancel
  // stores nothing. Remember must be a boolean: the text "true" still hides the window but leaves
  // no entry. An action that is not text, or a payload of another shape, changes nothing.
  const std::vector<Case> cases = {
      {with_payload(R"({"action":"minimize","remember":true})"), "minimize", true, false},
      {with_payload(R"({"action":"quit","remember":false})"), std::nullopt, false, true},
      {with_payload(R"({"action":"cancel","remember":true})"), std::nullopt, false, false},
      {with_payload(R"({"action":"later","remember":true})"), "quit", false, false},
      {with_payload(R"({"action":"","remember":true})"), "quit", false, false},
      {with_payload(R"({"action":"quit","remember":true})"), "quit", false, true},
      {with_payload(R"({"action":"minimize","remember":"true"})"), std::nullopt, true, false},
      {with_payload(R"({"action":7,"remember":true})"), std::nullopt, false, false},
      {with_payload(R"({"remember":true})"), std::nullopt, false, false},
      {with_payload(R"(["quit"])"), std::nullopt, false, false},
      {"{}", std::nullopt, false, false},
      {with_payload("null"), std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    auto local = std::make_shared<RecordingApp>();
    TestStore local_store;
    // The dispatcher is the fixture's, but the body takes the store from the app it is called
    // with, so each case starts from its own empty store. The tray state is shared: its quitting
    // flag stays up after the first quit, and the later quit must still call exit.
    local->states().manage(local_store.state);
    auto window = local->add_window("main");
    const auto reply = call_sync(*dispatcher, local, "respond_to_close", c.arguments);
    ASSERT_TRUE(reply.resolved()) << c.arguments;
    EXPECT_EQ(Json::parse(reply.json), Json({{"success", true}})) << c.arguments;
    EXPECT_EQ(local_store.config("close_behavior"), c.stored) << c.arguments;
    EXPECT_EQ(!window->visible, c.hidden) << c.arguments;
    EXPECT_EQ(local->exit_codes, c.quit ? std::vector<int>{0} : std::vector<int>{}) << c.arguments;
  }
}

TEST_F(TrayTest, RespondToCloseMinimizeWithoutAMainWindowDoesNothing) {
  app->windows.clear();
  EXPECT_EQ(call("respond_to_close", with_payload(R"({"action":"minimize","remember":true})")),
            Json({{"success", true}}));
  // The choice is stored even though there is no window to hide, so it applies to later closes.
  EXPECT_EQ(store.config("close_behavior"), "minimize");
}

}  // namespace
