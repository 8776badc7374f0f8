// The launcher's offline page in a real web view, served as the program serves it (its own security policy
// and headers, the launcher's start-up scripts): what it shows without a front-end address, and its answer
// to the launcher's close question.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "src/icons/icons.hpp"
#include "src/shell/config.hpp"
#include "src/shell/local_pages.hpp"
#include "tests/platform/shell/shell_fixture.hpp"

namespace {

using nlohmann::json;

// Runs in the page before its own script: reports what the page shows once it has loaded, and on the test's
// event "test-pick" reports the close dialog as it stands, then clicks one of its buttons.
constexpr const char* kProbeScript = R"JS(
function shown(selector) {
  var e = document.querySelector(selector);
  return !!e && !e.hidden && !e.closest('[hidden]');
}
function state() {
  var focused = document.activeElement;
  return {
    status: document.getElementById('status').textContent,
    countdown: document.getElementById('countdown').textContent,
    spinner: shown('#spinner'),
    dialog: shown('#close-dialog'),
    quit: shown('[data-close-action="quit"]'),
    keep: shown('[data-close-action="minimize"]'),
    cancel: shown('[data-close-action="cancel"]'),
    focused: focused ? focused.getAttribute('data-close-action') : null
  };
}
window.addEventListener('load', function () { setTimeout(function () { report('loaded', state()); }, 0); });
window.__CORV_IPC__.listen('test-pick', function (e) {
  var before = state();
  document.querySelector('[data-close-action="' + e.payload + '"]').click();
  report('picked', {before: before, after: state()});
});
)JS";

class OfflinePageTest : public testsupport::ShellFixture {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs a display (run through scripts/test)";
  }

  // Opens the offline page with the launcher's scripts for `frontend_url`; when it has loaded, asks the close
  // question with `payload` (unless empty) and picks `pick`. Returns when the page answered (or reported).
  void run_page(const std::string& frontend_url, const std::string& payload = "", const std::string& pick = "") {
    const app::shell::LocalPages pages(app::shell::frontend_settings_for_hosts("front.example", "front2.example"));
    const auto offline = pages.find(app::shell::kOfflinePagePath);
    ASSERT_TRUE(offline.has_value());
    ASSERT_TRUE(make_app({{std::string(app::shell::kOfflinePagePath),
                           std::string(reinterpret_cast<const char*>(offline->bytes.data()), offline->bytes.size())}},
                         offline->headers));
    // Done once the page has reported its pick and answered, in whichever order the two arrive.
    const auto answered = [this, pick] { return !pick.empty() && report("picked") && !answers().empty(); };
    on_call = [this, answered](platform::shell::CommandCall& call) -> std::optional<bool> {
      call.reply.resolve(R"({"success":true})");
      if (answered()) app->exit(0);
      return true;
    };
    bool asked = false;
    ASSERT_TRUE(run_until(
        [&] {
          platform::shell::WindowOptions window;
          window.label = "main";
          window.url = "app://localhost/offline.html";
          window.visible = false;
          window.init_scripts = {app::icons::build_frontend_url_script(frontend_url, false),
                                 app::icons::build_brand_script(app::shell::logo_data_url(), std::nullopt),
                                 std::string(testsupport::kReportScript) + kProbeScript};
          ASSERT_TRUE(app->create_window(std::move(window)).has_value());
        },
        [&] {
          if (!report("loaded")) return false;
          if (payload.empty() || answered()) return true;
          if (!asked) {
            asked = true;
            auto main = app->window("main");
            EXPECT_TRUE(main->emit("close-requested", payload).has_value());
            EXPECT_TRUE(main->emit("test-pick", json(pick).dump()).has_value());
          }
          return false;
        }));
  }

  // The page's answers through respond_to_close, as their JSON arguments.
  std::vector<json> answers() const {
    std::vector<json> out;
    for (const auto& c : calls) {
      if (c.command == "respond_to_close") out.push_back(json::parse(c.args));
    }
    return out;
  }
};

TEST_F(OfflinePageTest, WithoutAFrontEndAddressItSaysSoAndNeitherSpinsNorRetries) {
  run_page("");
  const auto loaded = report("loaded");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)["status"], "Adresse du front end invalide");
  EXPECT_EQ((*loaded)["countdown"], "");
  EXPECT_EQ((*loaded)["spinner"], false);
  EXPECT_EQ((*loaded)["dialog"], false);
  EXPECT_TRUE(calls.empty()) << "the page asked the launcher for something: " << calls.front().command;
}

TEST_F(OfflinePageTest, TheCloseQuestionIsAnsweredThroughRespondToClose) {
  struct Case {
    const char* name;
    std::string payload;  // of "close-requested"
    std::string pick;
    bool keep_offered;
  };
  const Case cases[] = {
      {"no notification area: quit", R"({"trayAvailable":false})", "quit", false},
      {"a notification area: keep running there", R"({"trayAvailable":true})", "minimize", true},
      {"the question as a front end gets it elsewhere", "null", "cancel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_page("", c.payload, c.pick);
    const auto picked = report("picked");
    ASSERT_TRUE(picked.has_value());
    const auto& before = (*picked)["before"];
    EXPECT_EQ(before["dialog"], true);
    EXPECT_EQ(before["quit"], true);
    EXPECT_EQ(before["cancel"], true);
    EXPECT_EQ(before["keep"], c.keep_offered);
    EXPECT_EQ(before["focused"], "quit");
    EXPECT_EQ((*picked)["after"]["dialog"], false);
    EXPECT_EQ(answers(), std::vector<json>{json({{"payload", {{"action", c.pick}, {"remember", false}}}})});
    // Another run of the same page for the next case.
    app.reset();
    calls.clear();
    report_calls.clear();
  }
}

}  // namespace
