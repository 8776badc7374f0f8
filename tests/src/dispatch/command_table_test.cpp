// Walks every command of the page: its mode, the order in which its arguments are taken, its payload form,
// its reply kind, one answer per call, and the rejection of arguments that cannot be read.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "src/db/db_bodies.hpp"
#include "src/dispatch/command_bodies.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "tests/src/dispatch/fake_app.hpp"
#include "tests/src/dispatch/fake_bodies.hpp"

namespace {

using core::json::Json;
using testsupport::Answers;
using testsupport::BodyRecorder;
using testsupport::FakeApp;
using testsupport::FakeWindow;

// Writes out the page's commands as expected rows and walks them through the real dispatcher,
// mostly with bodies that record their calls. For each call a test builds a new World, registers
// there what the arguments need, and sends the call through run(). It then compares the reply with
// the row, and where bodies record, what they received. The rows are not derived from
// app::command_table(), so a change on either side shows as a difference. A tells where an
// argument comes from and R how the reply is shaped.
enum class A { App, Window, WebView, Store, Tracer, Session, Connexion, Discord, Resilience, Update,
               OptValue, Value, OptText, Text, U32 };
// Compared by number with the reply kind in CommandInfo, so the order here must match the
// dispatcher's enumerators.
enum class R { Value, Result, Text, Flag, FlagResult, SuccessResult, List, Object, Envelope };
constexpr bool kSync = false;
constexpr bool kAsync = true;

// The order of args is the order of taking, which decides the argument a rejection names. A row
// has at most one payload form, in last place, because a call has a single payload member.
struct Row {
  std::string_view name;
  bool async;
  R reply;
  std::vector<A> args;
};

// The page's commands as the page relies on them.
const std::vector<Row>& expected_commands() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for each walk.
  static const std::vector<Row> rows = {
      {"app_get_capabilities", kSync, R::List, {}},
      {"app_get_version", kSync, R::Text, {A::App}},
      {"app_open_external", kSync, R::Value, {A::OptText}},
      {"bridge_ping", kSync, R::Object, {A::OptValue}},
      {"cleanup_data", kAsync, R::Value, {A::App, A::Store}},
      {"frontend_ready", kSync, R::Value, {A::App}},
      {"get_external_url", kSync, R::Text, {A::Resilience}},
      {"get_preference", kSync, R::Value, {A::Store, A::OptValue}},
      {"hide_to_tray", kSync, R::Value, {A::Window}},
      {"is_minimized_to_tray", kSync, R::Flag, {A::Window}},
      {"minimize_to_tray", kSync, R::Value, {A::Window}},
      {"notify", kSync, R::Value, {A::App, A::OptValue}},
      {"respond_to_close", kAsync, R::Value, {A::App, A::Store, A::OptValue}},
      {"send_message", kSync, R::Value, {A::App, A::OptValue}},
      {"set_preference", kAsync, R::Value, {A::Store, A::OptValue}},
      {"show_from_tray", kSync, R::Value, {A::Window}},
      {"startup_get_enabled", kSync, R::Value, {A::Store}},
      {"startup_set_enabled", kAsync, R::Value, {A::App, A::Store, A::OptValue}},
      {"startup_sync_state", kSync, R::Value, {A::App, A::Store}},
      {"update_tray_status", kSync, R::Value, {A::App, A::OptValue}},
      {"window_close", kSync, R::SuccessResult, {A::Window}},
      {"window_is_maximized", kSync, R::FlagResult, {A::Window}},
      {"window_minimize", kSync, R::SuccessResult, {A::Window}},
      {"window_toggle_maximize", kSync, R::SuccessResult, {A::Window}},

      {"db_get_settings", kAsync, R::Envelope, {A::Store}},
      {"db_update_settings", kAsync, R::Envelope, {A::Store, A::Value}},
      {"db_get_theme", kAsync, R::Envelope, {A::Store}},
      {"db_set_theme", kAsync, R::Envelope, {A::Store, A::Text}},
      {"db_get_language", kAsync, R::Envelope, {A::Store}},
      {"db_set_language", kAsync, R::Envelope, {A::Store, A::Text}},
      {"db_get_volume", kAsync, R::Envelope, {A::Store}},
      {"db_set_volume", kAsync, R::Envelope, {A::Store, A::U32}},
      {"db_is_sound_enabled", kAsync, R::Envelope, {A::Store}},
      {"db_set_sound", kAsync, R::Envelope, {A::Store, A::Value}},
      {"db_are_notifications_enabled", kAsync, R::Envelope, {A::Store}},
      {"db_set_notifications", kAsync, R::Envelope, {A::Store, A::Value}},
      {"db_is_auto_update_enabled", kAsync, R::Envelope, {A::Store}},
      {"db_set_auto_update", kAsync, R::Envelope, {A::Store, A::Value}},
      {"db_reset_to_defaults", kAsync, R::Envelope, {A::Store}},
      {"db_set_auth_data", kAsync, R::Envelope, {A::Store, A::Value}},
      {"db_get_auth_data", kAsync, R::Envelope, {A::Store, A::Text}},
      {"db_get_auth_data_by_type", kAsync, R::Envelope, {A::Store, A::Text}},
      {"db_remove_auth_data", kAsync, R::Envelope, {A::Store, A::Text}},
      {"db_clear_auth_data_by_type", kAsync, R::Envelope, {A::Store, A::Text}},
      {"db_clear_all_auth_data", kAsync, R::Envelope, {A::Store}},
      {"db_clean_expired_auth_data", kAsync, R::Envelope, {A::Store}},
      {"db_create_account", kAsync, R::Envelope, {A::Store, A::Value}},
      {"db_update_account", kAsync, R::Envelope, {A::Store, A::Value}},
      {"db_delete_account", kAsync, R::Envelope, {A::Store, A::U32}},
      {"db_delete_all_accounts", kAsync, R::Envelope, {A::Store}},
      {"db_get_accounts", kAsync, R::Envelope, {A::Store}},
      {"db_get_current_account", kAsync, R::Envelope, {A::Store}},
      {"db_login_user", kAsync, R::Envelope, {A::Store, A::U32}},
      {"db_logout_user", kAsync, R::Envelope, {A::Store}},
      {"db_set_config_value", kAsync, R::Envelope, {A::Store, A::Value}},
      {"db_get_config_value", kAsync, R::Envelope, {A::Store, A::Text}},
      {"db_get_app_version", kAsync, R::Envelope, {A::App}},
      {"db_is_first_run", kAsync, R::Envelope, {A::Store}},
      {"db_mark_first_run_complete", kAsync, R::Envelope, {A::Store}},
      {"db_check_integrity", kAsync, R::Envelope, {}},
      {"db_backup", kAsync, R::Envelope, {}},

      {"game_check_installed", kSync, R::Value, {A::App, A::Value}},
      {"game_launch", kAsync, R::Result, {A::App, A::Store, A::Value}},
      {"session_end", kAsync, R::Value, {A::Store, A::Session, A::OptValue}},
      {"session_restore", kAsync, R::Result, {A::App, A::Store, A::Session}},
      {"auth_with_microsoft", kAsync, R::Result, {A::App, A::Store, A::OptText}},
      {"check_microsoft_account", kAsync, R::Value, {A::Value}},
      {"check_username", kAsync, R::Value, {A::Value}},
      {"device_confirm", kAsync, R::Value, {A::OptText}},
      {"device_list", kAsync, R::Value, {A::Store, A::Connexion, A::OptValue}},
      {"device_revoke", kAsync, R::Value, {A::Store, A::Connexion, A::OptText}},
      {"get_rate_limit_info", kSync, R::Value, {}},
      {"get_user_microsoft_data", kAsync, R::Result, {A::Store, A::Session}},
      {"link_existing_account", kAsync, R::Value, {A::App, A::Value}},
      {"link_microsoft_account", kAsync, R::Value, {A::App, A::Value}},
      {"login_microsoft_account", kAsync, R::Value, {A::App, A::Value}},
      {"sync_microsoft_account", kAsync, R::Value, {A::Store, A::Session, A::Value}},
      {"discord_get_status", kAsync, R::Value, {A::Store, A::Connexion}},
      {"discord_is_connected", kSync, R::Value, {A::Discord}},
      {"discord_link", kAsync, R::Result, {A::Store, A::Connexion}},
      {"discord_resync", kAsync, R::Value, {A::Store, A::Connexion}},
      {"discord_set_activity", kSync, R::Value, {A::Discord, A::OptValue}},
      {"discord_set_connected_activity", kSync, R::Value, {A::Discord, A::OptValue}},
      {"discord_set_disconnected_activity", kSync, R::Value, {A::Discord}},
      {"discord_set_login_activity", kSync, R::Value, {A::Discord}},
      {"discord_set_settings_activity", kSync, R::Value, {A::Discord}},
      {"discord_set_update_activity", kSync, R::Value, {A::Discord, A::OptValue}},
      {"discord_unlink", kAsync, R::Value, {A::Store, A::Connexion}},
      {"discord_update_details", kSync, R::Value, {A::Discord, A::OptValue}},
      {"discord_update_state", kSync, R::Value, {A::Discord, A::OptValue}},
      {"luckperms_get_rank", kAsync, R::Value, {A::Store, A::Connexion}},
      {"update_check", kAsync, R::Value, {A::App, A::Update}},
      {"update_download", kAsync, R::Result, {A::App, A::Update}},
      {"update_install", kAsync, R::Result, {A::App, A::Update}},
      {"update_provider_status", kSync, R::Value, {}},
      {"perf_build_report", kSync, R::Value, {A::App, A::Tracer, A::Value}},
      {"perf_client_error", kSync, R::Value, {A::Tracer, A::Value}},
      {"perf_get_recent_report", kSync, R::Value, {A::App, A::Tracer}},
      {"perf_get_sessions", kSync, R::Value, {A::Tracer}},
      {"perf_set_deep", kAsync, R::Value, {A::Store, A::Tracer, A::Value}},
      {"perf_submit_report", kAsync, R::Value, {A::App, A::Store, A::Tracer}},
      {"system_get_cpu_usage", kAsync, R::Value, {}},
      {"system_get_info", kSync, R::Value, {}},
      {"system_get_theme", kSync, R::Text, {A::WebView}},
  };
  return rows;
}

// Relies on the payload forms being the last enumerators of A; a new source that is not a payload
// has to go before OptValue.
bool is_payload(A a) { return a >= A::OptValue; }

// Gives the name found in the command table and in rejection texts. It does not identify the
// source: three states are called state and both window forms window, so the walk compares
// addresses as well.
std::string_view arg_name(A a) {
  switch (a) {
    case A::App: return "app";
    case A::Window:
    case A::WebView: return "window";
    case A::Store: return "store";
    case A::Tracer: return "tracer";
    case A::Session: return "session";
    case A::Connexion: return "connexion";
    case A::Discord:
    case A::Resilience:
    case A::Update: return "state";
    default: return "payload";
  }
}

// A payload every form accepts, and what the body then receives.
Json good_payload(A form) {
  switch (form) {
    case A::OptValue: return Json{{"k", 1}};
    case A::Value: return nullptr;  // null is a value that must reach the body
    case A::OptText:
    case A::Text: return "abc";
    // The largest unsigned 32-bit number, 2^32 - 1, which a signed 32-bit step on the way could
    // not hold.
    default: return 4294967295u;
  }
}

// The argument object of a call whose payload the form refuses; nullopt for a missing member.
std::optional<Json> refused_payload(A form) {
  // The text forms get a number, and U32 gets -1, just below its range. A Value accepts even null,
  // so only a missing member is left to refuse. OptValue accepts that too; its test sends bytes
  // instead.
  switch (form) {
    case A::OptText:
    case A::Text: return Json(3);
    case A::U32: return Json(-1);
    default: return std::nullopt;  // value: missing member
  }
}

// Everything a command can receive, registered or not per call.
struct World {
  // The objects all exist from the start, but provide() decides which of them a call can find.
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>("main");
  // A real store, because the standard bodies work on it in the last test; the opaque states below
  // are used by their address.
  std::shared_ptr<app::StoreState> store = std::make_shared<app::StoreState>();
  std::shared_ptr<app::TracerState> tracer = testsupport::opaque_state<app::TracerState>();
  std::shared_ptr<app::SessionState> session = testsupport::opaque_state<app::SessionState>();
  std::shared_ptr<app::DiscordState> discord = testsupport::opaque_state<app::DiscordState>();
  std::shared_ptr<app::ResilienceState> resilience = testsupport::opaque_state<app::ResilienceState>();
  std::shared_ptr<app::UpdateState> update = testsupport::opaque_state<app::UpdateState>();

  // Registers what argument `a` needs to be taken.
  void provide(A a) {
    auto& states = app->states();
    // App and the payload forms need no registration: the call carries the app, and payloads
    // travel in the argument object. Session and Connexion are two argument kinds served by the
    // same SessionState.
    switch (a) {
      case A::Window:
      case A::WebView: app->windows["main"] = window; break;
      case A::Store: states.manage(store); break;
      case A::Tracer: states.manage(tracer); break;
      case A::Session:
      case A::Connexion: states.manage(session); break;
      case A::Discord: states.manage(discord); break;
      case A::Resilience: states.manage(resilience); break;
      case A::Update: states.manage(update); break;
      default: break;
    }
  }

  // The pointer the body should have recorded. Payloads have none, as they are compared by value.
  const void* address_of(A a) const {
    switch (a) {
      // Cast to the interface before becoming const void*, because the address of a base part can
      // differ from that of the whole object and the comparison would then fail.
      case A::App: return static_cast<const app::AppHandle*>(app.get());
      case A::Window:
      case A::WebView: return static_cast<const app::Window*>(window.get());
      case A::Store: return store.get();
      case A::Tracer: return tracer.get();
      case A::Session:
      case A::Connexion: return session.get();
      case A::Discord: return discord.get();
      case A::Resilience: return resilience.get();
      case A::Update: return update.get();
      default: return nullptr;
    }
  }
};

// Builds the exact reply text. The row's name must already be that of the body, because the
// recording bodies put their own name into the reply.
std::string expected_success_reply(const Row& row, const BodyRecorder& rec) {
  const std::string name(row.name);
  switch (row.reply) {
    case R::Value:
    case R::Result: return Json{{"command", name}}.dump();
    case R::Text: return Json("text of " + name).dump();
    case R::Flag:
    // A flag is answered bare; SuccessResult wraps the same flag in an object.
    case R::FlagResult: return rec.flag ? "true" : "false";
    case R::SuccessResult: return rec.flag ? R"({"success":true})" : R"({"success":false})";
    case R::List: return R"(["first","second"])";
    // z comes before a on purpose: the members must keep the order the body gave them, which
    // sorting by key would reverse.
    case R::Object: return R"({"z":")" + name + R"(","a":1})";
    case R::Envelope: return R"({"success":true,"data":")" + name + R"("})";
  }
  return "";
}

// These kinds turn a failing body into a rejection. The others resolve even in the failing pass; a
// Flag then answers false.
bool can_fail(R kind) { return kind == R::Result || kind == R::FlagResult || kind == R::SuccessResult; }

// The body behind both tray names is one: calls of minimize_to_tray are recorded under hide_to_tray.
std::string_view body_of(std::string_view name) { return name == "minimize_to_tray" ? "hide_to_tray" : name; }

class CommandTableWalk : public ::testing::Test {
 protected:
  // Runs one call through a dispatcher whose asynchronous work waits on `io`; checks the mode on the way.
  app::CallReply run(const Row& row, World& world, app::CallArguments args) {
    Answers answers;
    // Made anew for each call from the fixture's bodies, so a test that replaces them must do so
    // before it calls run().
    app::Dispatcher dispatcher(bodies, io.get_executor());
    const bool found = dispatcher.invoke_handler(
        testsupport::make_call(std::string(row.name), std::move(args), world.app, answers.callback()));
    EXPECT_TRUE(found) << row.name;
    if (row.async) {
      // Nothing has run io since the call, so an answer at this point would mean that the work was
      // not left to the task.
      EXPECT_EQ(answers.received.size(), 0u) << row.name << " answered before its task ran";
      // A context that has run out of work stays stopped, and run() would return at once without
      // the new task; restart() lifts that.
      io.restart();
      io.run();
    } else {
      EXPECT_EQ(answers.received.size(), 1u) << row.name << " had not answered when the dispatcher returned";
    }
    const auto received = answers.received.snapshot();
    EXPECT_EQ(received.size(), 1u) << row.name << " must answer exactly once";
    // Keeps front() away from an empty list and lets the walk go on to the next row. The inner
    // quotes make the text a JSON string, like other rejections.
    if (received.empty()) return {app::CallReply::Kind::Reject, "\"no answer\""};
    // Holds for both modes: a synchronous command answers inside the call, an asynchronous one
    // inside io.run(), which this thread runs.
    EXPECT_EQ(received.front().thread, std::this_thread::get_id());
    return received.front().reply;
  }

  // Must be declared before bodies, whose initializer takes it; the tests then read from the same
  // recorder the bodies write to.
  std::shared_ptr<BodyRecorder> rec = std::make_shared<BodyRecorder>();
  app::CommandBodies bodies = testsupport::recording_bodies(rec);
  asio::io_context io;
};

TEST_F(CommandTableWalk, TheTableHoldsExactlyTheHundredAndFourCommands) {
  const auto& rows = expected_commands();
  ASSERT_EQ(rows.size(), 104u);
  std::set<std::string_view> expected_names;
  std::size_t sync = 0;
  for (const auto& row : rows) {
    expected_names.insert(row.name);
    if (!row.async) ++sync;
    // Finding each row shows that the table lacks none; the set comparison at the end also catches
    // a name the table has beyond these rows.
    const app::CommandInfo* info = app::find_command(row.name);
    ASSERT_NE(info, nullptr) << row.name;
    EXPECT_EQ(info->mode == app::CommandMode::Async, row.async) << row.name;
    EXPECT_EQ(static_cast<int>(info->reply), static_cast<int>(row.reply)) << row.name;
    // Ends the test on a different length, since the loop below uses one index for both lists.
    ASSERT_EQ(info->args.size(), row.args.size()) << row.name;
    for (std::size_t i = 0; i < row.args.size(); ++i) EXPECT_EQ(info->args[i].name, arg_name(row.args[i])) << row.name;
  }
  // 38 of the 104 are synchronous, which leaves 66 that answer from a task.
  EXPECT_EQ(sync, 38u);
  std::set<std::string_view> table_names;
  for (const auto& info : app::command_table()) table_names.insert(info.name);
  EXPECT_EQ(table_names, expected_names);
}

TEST_F(CommandTableWalk, EveryCommandTakesItsArgumentsInOrderAndRepliesByItsKind) {
  // The second pass makes the bodies fail and lowers the flag. Kinds that can fail must then
  // reject, and the rest must still resolve.
  for (const bool failing_bodies : {false, true}) {
    rec->fail = failing_bodies;
    rec->flag = !failing_bodies;
    for (const auto& row : expected_commands()) {
      SCOPED_TRACE(std::string(row.name) + (failing_bodies ? " (body fails)" : ""));
      World world;
      // The extra member must be ignored, whether or not the command takes a payload.
      Json object = Json{{"unrelated", Json::array({1, 2})}};
      for (A a : row.args) {
        // Only what the row lists is registered, so a command that asked for another state would
        // not find it.
        world.provide(a);
        if (is_payload(a)) object["payload"] = good_payload(a);
      }
      rec->clear();
      // The arguments go in as JSON text here, while other walks pass a parsed object, so both
      // forms are covered.
      const app::CallReply reply = run(row, world, app::CallArguments::json_text(object.dump()));

      // The body ran once, with each argument in the order of the command's list.
      const auto calls = rec->calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].command, body_of(row.name));
      ASSERT_EQ(calls[0].args.size(), row.args.size());
      for (std::size_t i = 0; i < row.args.size(); ++i) {
        const A a = row.args[i];
        if (is_payload(a)) {
          // Compared as an optional, so a null that arrived differs from no payload: for a Value
          // the body must have received a present null.
          EXPECT_EQ(std::get<std::optional<Json>>(calls[0].args[i]), std::optional<Json>(good_payload(a)));
        } else {
          // The address separates arguments that share a name. For device_list the entries must be
          // the store, the session state and then the payload with k equal to 1.
          EXPECT_EQ(std::get<const void*>(calls[0].args[i]), world.address_of(a)) << "argument " << i;
        }
      }

      if (failing_bodies && can_fail(row.reply)) {
        EXPECT_FALSE(reply.resolved());
        // The failure text is the whole rejection, as a JSON string. A failing minimize_to_tray
        // says "failure of hide_to_tray", after the body it shares.
        EXPECT_EQ(reply.json, Json("failure of " + std::string(body_of(row.name))).dump());
      } else {
        EXPECT_TRUE(reply.resolved()) << reply.json;
        // The row is rebuilt with the body's name, the one found in the reply. The arguments stay
        // empty because the expected text does not depend on them.
        EXPECT_EQ(reply.json, expected_success_reply({body_of(row.name), row.async, row.reply, {}}, *rec));
      }
    }
  }
}

TEST_F(CommandTableWalk, TheFirstArgumentThatCannotBeTakenRejectsTheCallBeforeTheBody) {
  for (const auto& row : expected_commands()) {
    // One call for each position. For game_launch with failing at 1, the app is present, the store
    // is not registered and the payload is left out; the rejection must name store, which shows
    // that arguments are taken from the left and the first failure ends the call.
    for (std::size_t failing = 0; failing < row.args.size(); ++failing) {
      const A bad = row.args[failing];
      SCOPED_TRACE(std::string(row.name) + " failing at argument " + std::to_string(failing));
      World world;
      Json object = Json::object();
      // Earlier arguments can be taken; this one and every later one cannot.
      for (std::size_t i = 0; i < row.args.size(); ++i) {
        const A a = row.args[i];
        if (i < failing) {
          world.provide(a);
          if (is_payload(a)) object["payload"] = good_payload(a);
        } else if (is_payload(a)) {
          // Without a refused value the member stays out, which is the failure a Value needs.
          if (auto refused = refused_payload(a)) object["payload"] = *refused;
        }
      }
      // The window itself is registered, built with false, so that the web view is what cannot be
      // taken and not the window lookup.
      if (bad == A::WebView) world.app->windows["main"] = std::make_shared<FakeWindow>("main", false);
      // Comes last because provide() and the step above both reach through app; the call then
      // carries a null handle.
      if (bad == A::App) world.app = nullptr;
      // value? refuses nothing but arguments that are not a JSON object.
      const bool bytes = bad == A::OptValue;
      rec->clear();
      // Bytes take the place of the whole argument object. Earlier arguments come from the World
      // and can still be taken, so the payload is the one that fails.
      const app::CallReply reply = run(row, world, bytes ? app::CallArguments::bytes({0x7b, 0x7d})
                                                         : app::CallArguments::json(object));
      EXPECT_TRUE(rec->calls().empty()) << "the body ran";
      EXPECT_FALSE(reply.resolved());
      const std::string text = reply.error_text();
      // Looks for this part only, so the wording of the reason around it is free to change.
      EXPECT_NE(text.find("argument " + std::string(arg_name(bad)) + " of command " + std::string(row.name)),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(CommandTableWalk, AByteBodyIsRejectedExactlyByTheCommandsThatTakeAPayload) {
  for (const auto& row : expected_commands()) {
    SCOPED_TRACE(std::string(row.name));
    World world;
    bool takes_payload = false;
    for (A a : row.args) {
      // Everything outside the payload can be taken, which leaves the bytes as the only ground for
      // a rejection.
      world.provide(a);
      takes_payload = takes_payload || is_payload(a);
    }
    rec->clear();
    const app::CallReply reply = run(row, world, app::CallArguments::bytes({1, 2, 3}));
    // A command with a payload refuses bytes before its body runs, even when the payload is
    // optional. One without a payload does not depend on the arguments' form and runs as usual.
    if (takes_payload) {
      EXPECT_FALSE(reply.resolved());
      EXPECT_NE(reply.error_text().find("byte body"), std::string::npos) << reply.error_text();
      EXPECT_TRUE(rec->calls().empty());
    } else {
      EXPECT_TRUE(reply.resolved()) << reply.json;
      EXPECT_EQ(rec->calls().size(), 1u);
    }
  }
}

TEST_F(CommandTableWalk, ACommandWithoutABodyAnswersNotAvailableAfterTakingItsArguments) {
  // The command table still knows each command, but no body stands behind it any more.
  bodies = app::CommandBodies{};
  for (const auto& row : expected_commands()) {
    SCOPED_TRACE(std::string(row.name));
    World world;
    Json object = Json::object();
    for (A a : row.args) {
      // Each argument is one the command accepts, so the missing body is the only reason left to
      // reject.
      world.provide(a);
      if (is_payload(a)) object["payload"] = good_payload(a);
    }
    const app::CallReply reply = run(row, world, app::CallArguments::json(object));
    EXPECT_FALSE(reply.resolved());
    // Carries the command's own name and not that of a shared body: minimize_to_tray is reported
    // as minimize_to_tray.
    EXPECT_EQ(reply.error_text(), "command " + std::string(row.name) + " is not available in this build");
  }
}

TEST_F(CommandTableWalk, TheStandardBodiesProvideExactlyTheStoreCommands) {
  bodies = app::CommandBodies{};
  // Fills the store group alone; the other groups stay empty, so their commands must be rejected.
  app::add_store_bodies(bodies.store);
  std::size_t provided = 0;
  for (const auto& row : expected_commands()) {
    SCOPED_TRACE(std::string(row.name));
    World world;
    Json object = Json::object();
    for (A a : row.args) {
      world.provide(a);
      // Real bodies read the payload here, so a Value gets an empty object in place of the null
      // used elsewhere, and each store command has to succeed with it.
      if (is_payload(a)) object["payload"] = a == A::Value ? Json::object() : good_payload(a);
    }
    // The store's bodies write their file beside nothing: keep them in memory.
    {
      // The inner scope releases the guard before run(), where the bodies work on this same store.
      auto store = core::lock_or_recover(*world.store);
      store->saves_disabled = true;
    }
    const app::CallReply reply = run(row, world, app::CallArguments::json(object));
    const bool store_command = row.name.starts_with("db_");
    // The prefix decides, not the arguments: db_get_app_version takes only the app and db_backup
    // takes nothing, yet both must be provided.
    EXPECT_EQ(reply.resolved(), store_command) << reply.json;
    if (reply.resolved()) {
      ++provided;
      // Resolving is not enough; the envelope must also report success, ahead of its data.
      EXPECT_TRUE(reply.json.starts_with(R"({"success":true,"data":)")) << reply.json;
    }
  }
  // The number of db_ rows. The count would also fail if the prefix test had matched nothing.
  EXPECT_EQ(provided, 37u);
}

}  // namespace
