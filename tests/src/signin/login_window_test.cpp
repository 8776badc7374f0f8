// The sign-in window's wait: what a redirect delivers, and every way the wait ends without a code (the player
// closes the window, a second sign-in replaces it, the shell refuses or drops the opener, the window cannot be
// built, the wait is cancelled). The UI thread is the test's own thread, which runs the queued jobs.

#include "src/signin/login_window.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/signin/signin_test_doubles.hpp"
#include "tests/support/window_stub.hpp"

namespace {

using namespace app::signin;
using platform::shell::WindowEvent;
using platform::shell::WindowEventKind;
using platform::shell::WindowOptions;
using namespace std::chrono_literals;

// Plays the shell for the code wait, so that a test decides when windows open, navigate and close.
// start_wait runs the wait on the shared runtime, and the jobs it posts collect in FakeUiApp until
// the test calls run_jobs or drop_jobs. The first job is the opener, which creates a
// FakeLoginWindow; the test then drives that window with navigate_to or close and reads the result
// from the future. A later job closes the window, so a test calls run_jobs again before it checks
// that the window is gone.
class FakeLoginWindow final : public testsupport::WindowStub {
 public:
  // The base class is initialised before the members, so the label is read while options is still
  // whole; the move into options_ comes after it.
  explicit FakeLoginWindow(WindowOptions options) : WindowStub(options.label), options_(std::move(options)) {}
  bool is_open() const override { return open_; }
  // A second close is refused with window_closed: it neither counts in closes nor sends Destroyed
  // again.
  Result<> close() override {
    if (!open_) return std::unexpected(platform::shell::window_closed());
    ++closes;
    // Cleared before the handlers run, so that a handler asking is_open gets false, and one that
    // calls close again gets the error instead of a second round of events.
    open_ = false;
    for (const auto& h : handlers_) h(WindowEvent{WindowEventKind::Destroyed});
    return {};
  }
  void on_event(std::function<void(const WindowEvent&)> handler) override { handlers_.push_back(std::move(handler)); }
  // A navigation of the page: whether the filter lets it proceed.
  bool navigate_to(std::string_view url) { return options_.navigation_filter(url); }
  const WindowOptions& options() const { return options_; }
  // Counts the closes that took effect, so 1 means that nobody closed the window twice with
  // success.
  int closes = 0;

 private:
  WindowOptions options_;
  bool open_ = true;
  std::vector<std::function<void(const WindowEvent&)>> handlers_;
};

// An application whose UI thread is the test's: jobs wait in a queue until the test runs them.
class FakeUiApp final : public testsupport::AppHandleStub {
 public:
  // Searches from the newest window back and skips closed ones. Sign-in windows share one label,
  // so with a closed first window and an open second one the result is the second; with all of
  // them closed it is null.
  std::shared_ptr<app::Window> get_window(std::string_view label) override {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if ((*it)->label() == label && (*it)->is_open()) return *it;
    }
    return nullptr;
  }
  app::WindowResult<std::shared_ptr<app::Window>> create_window(WindowOptions options) override {
    if (refuse_windows) return testsupport::window_refusal("no display");
    // Windows stay in made after they close, in order of creation, so a test can still inspect
    // them by index.
    made.push_back(std::make_shared<FakeLoginWindow>(std::move(options)));
    return made.back();
  }
  // Called from the runtime's threads while the test thread waits in run_jobs, hence the lock. A
  // false return means that the job was not queued and will not run.
  bool run_on_ui_thread(std::function<void(app::AppHandle&)> job) override {
    std::lock_guard lock(mutex_);
    if (refuse_jobs) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    return true;
  }
  bool on_ui_thread() const override { return true; }

  // Waits for a job and runs every queued one; false when none came.
  bool run_jobs() {
    // The queue is swapped out under the lock and run after its release: a job that posts another
    // one takes the same mutex, which is not recursive, and would deadlock otherwise. Jobs posted
    // during the run wait for the next run_jobs.
    std::deque<std::function<void(app::AppHandle&)>> ready;
    {
      std::unique_lock lock(mutex_);
      // The predicate is checked before sleeping, so a job queued earlier is not missed; after ten
      // seconds without one the test fails instead of hanging.
      if (!cv_.wait_for(lock, 10s, [&] { return !jobs_.empty(); })) return false;
      ready.swap(jobs_);
    }
    for (auto& job : ready) job(*this);
    return true;
  }
  // Drops every queued job unrun, as a shell that ends does.
  bool drop_jobs() {
    // Declared outside the locked block, so the jobs are destroyed after the mutex is released,
    // and whatever the destruction of their captures sets off may use the queue.
    std::deque<std::function<void(app::AppHandle&)>> dropped;
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, 10s, [&] { return !jobs_.empty(); })) return false;
      dropped.swap(jobs_);
    }
    return true;  // destroyed here
  }

  std::vector<std::shared_ptr<FakeLoginWindow>> made;
  // With this set the opener still runs and fails inside create_window; with refuse_jobs it is not
  // even queued. The two lead to different outcomes: an empty code against OpenRefused.
  bool refuse_windows = false;
  bool refuse_jobs = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void(app::AppHandle&)>> jobs_;
};

constexpr std::string_view kRedirect = "https://login.example/nativeclient";
// The same state as in start_wait's default address; a redirect has to bring it back for its code
// to count.
constexpr std::string_view kState = "0123abcd";

using Outcome = std::expected<CodeOutcome, OpenRefused>;

// The coroutine runs on the runtime's executor and not on the calling thread, which stays free to
// run the UI jobs. An exception thrown in the coroutine comes out of the future's get.
std::future<Outcome> start_wait(const std::shared_ptr<FakeUiApp>& app, core::CancellationToken token = {},
                                std::string url = "https://login.example/authorize?x=1&state=0123abcd") {
  return asio::co_spawn(core::shared_runtime().executor(),
                        await_microsoft_code(app, std::move(url), std::string(kRedirect), std::string(kState),
                                             std::move(token)),
                        asio::use_future);
}

TEST(RedirectReading, DeliversACodeOnlyWithItsStateAndWaitsOnAnythingElse) {
  const std::string r(kRedirect);
  struct Case {
    std::string url;
    RedirectVerdict verdict;
    std::string code;
  };
  // Code needs both a code and the matching state. A code without that state, or an error, gives
  // NoCode, which ends the wait; a redirect address with neither one proceeds. In the decoded case
  // %2B becomes a plus, the bare plus a space and %2f a slash.
  const Case cases[] = {
      {r + "?code=M.C1&state=0123abcd", RedirectVerdict::Code, "M.C1"},
      {r + "?state=0123abcd&error=access_denied&code=c", RedirectVerdict::Code, "c"},  // code and error: the code
      {r + "?code=a&code=b&state=0123abcd", RedirectVerdict::Code, "b"},                 // the last code
      {r + "?code=&state=0123abcd", RedirectVerdict::Code, ""},                          // empty is a code
      {r + "?code=a%2Bb+c%2f&state=0123abcd#code=z", RedirectVerdict::Code, "a+b c/"},    // decoded, fragment ignored
      {r + "?code=a&state=other", RedirectVerdict::NoCode, ""},
      {r + "?code=a", RedirectVerdict::NoCode, ""},
      {r + "?code=a&STATE=0123abcd", RedirectVerdict::NoCode, ""},  // names are case-sensitive
      {r + "?error=access_denied&error_description=x", RedirectVerdict::NoCode, ""},
      {r + "?lc=1036", RedirectVerdict::Proceed, ""},
      {r, RedirectVerdict::Proceed, ""},
      {"https://login.example/native?code=a&state=0123abcd", RedirectVerdict::Proceed, ""},  // a shorter prefix
      {"https://login.example/authorize?redirect_uri=" + r + "&code=a", RedirectVerdict::Proceed, ""},
  };
  for (const auto& c : cases) {
    const auto reading = read_redirect(c.url, kRedirect, kState);
    EXPECT_EQ(reading.verdict, c.verdict) << c.url;
    // For NoCode and Proceed the expected code is empty, so a code that came with a wrong state
    // does not leak out through the reading.
    EXPECT_EQ(reading.code, c.code) << c.url;
  }
}

TEST(LoginWait, ARedirectWithItsStateBringsTheCodeAndTheWaitClosesItsWindow) {
  auto app = std::make_shared<FakeUiApp>();
  auto outcome = start_wait(app);
  ASSERT_TRUE(app->run_jobs());
  ASSERT_EQ(app->made.size(), 1u);
  auto window = app->made[0];
  EXPECT_EQ(window->options().label, "ms-login");
  EXPECT_EQ(window->options().title, "Connexion Microsoft");
  EXPECT_EQ(window->options().width, 520);
  EXPECT_EQ(window->options().height, 720);
  EXPECT_FALSE(window->options().page_bridge);
  EXPECT_TRUE(window->options().init_scripts.empty());

  EXPECT_TRUE(window->navigate_to("https://login.example/authorize?x=1&state=0123abcd"));  // the first load
  EXPECT_TRUE(window->navigate_to(std::string(kRedirect) + "?lc=1036"));                   // shown, still waiting
  // False stops the navigation: the redirect page is not loaded, its address is only read for the
  // code.
  EXPECT_FALSE(window->navigate_to(std::string(kRedirect) + "?code=C-1&state=0123abcd"));
  ASSERT_TRUE(app->run_jobs());  // the wait's close
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  const auto got = outcome.get();
  ASSERT_TRUE(got.has_value());
  // Two layers: the outer expected says whether the shell took the opener, the inner optional
  // whether a code came.
  EXPECT_EQ(got->value_or("<none>"), "C-1");
  EXPECT_FALSE(window->is_open());
  EXPECT_EQ(window->closes, 1);
  // Later redirects are still stopped, and deliver nothing more.
  EXPECT_FALSE(window->navigate_to(std::string(kRedirect) + "?code=C-2&state=0123abcd"));
}

TEST(LoginWait, EveryEndWithoutACodeDeliversNone) {
  struct Case {
    std::string name;
    std::function<void(FakeUiApp&)> before;           // set-up of the application
    std::function<void(FakeUiApp&, core::CancellationToken&)> act;  // once the opener ran
    std::string url = "https://login.example/authorize?x=1&state=0123abcd";
  };
  const std::string wrong_state = std::string(kRedirect) + "?code=C&state=forged";
  // A case without an act ends in the opener itself: the window is refused or the address does not
  // parse. The others need the opener to have run first, since they act on made[0] or cancel a
  // wait that is under way.
  const Case cases[] = {
      {"the player closes the window", {}, [](FakeUiApp& a, auto&) { (void)a.made[0]->close(); }},
      {"an error redirect", {}, [](FakeUiApp& a, auto&) {
         EXPECT_FALSE(a.made[0]->navigate_to(std::string(kRedirect) + "?error=access_denied"));
       }},
      {"a code without the state", {}, [&](FakeUiApp& a, auto&) { EXPECT_FALSE(a.made[0]->navigate_to(wrong_state)); }},
      {"the window cannot be built", [](FakeUiApp& a) { a.refuse_windows = true; }, {}},
      {"an authorize address that does not parse", {}, {}, "not an address"},
      {"the wait is cancelled", {}, [](FakeUiApp&, core::CancellationToken& token) { token.cancel(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<FakeUiApp>();
    if (c.before) c.before(*app);
    core::CancellationToken token;
    // The wait gets a copy of the token, and cancelling the local one still reaches it.
    auto outcome = start_wait(app, token, c.url);
    ASSERT_TRUE(app->run_jobs());
    if (c.act) c.act(*app, token);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    // A value holding no code, which is not the same as the OpenRefused error.
    EXPECT_EQ(outcome.get(), Outcome(CodeOutcome()));
    (void)app->run_jobs();  // the wait's close
    // Where no window could be built, made is empty and there is nothing to check.
    for (const auto& w : app->made) EXPECT_FALSE(w->is_open());
  }
}

TEST(LoginWait, AShellThatRefusesOrDropsTheOpenerEndsTheWait) {
  auto refusing = std::make_shared<FakeUiApp>();
  refusing->refuse_jobs = true;
  // The job is refused at once, so no run_jobs is needed for the future to become ready.
  EXPECT_EQ(start_wait(refusing).get(), Outcome(std::unexpected(OpenRefused{})));

  auto ending = std::make_shared<FakeUiApp>();
  auto outcome = start_wait(ending);
  // The opener is destroyed without having run. The wait must notice that, or it would stay
  // pending for good; it ends with no code, since the shell had accepted the job.
  ASSERT_TRUE(ending->drop_jobs());
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), Outcome(CodeOutcome()));
  EXPECT_TRUE(ending->made.empty());
}

TEST(LoginWait, ASecondSignInReplacesTheFirstWindowAndKeepsItsOwn) {
  auto app = std::make_shared<FakeUiApp>();
  auto first = start_wait(app);
  ASSERT_TRUE(app->run_jobs());
  auto second = start_wait(app);
  ASSERT_TRUE(app->run_jobs());  // the second opener closes the first window
  ASSERT_EQ(app->made.size(), 2u);
  EXPECT_FALSE(app->made[0]->is_open());
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), Outcome(CodeOutcome()));
  ASSERT_TRUE(app->run_jobs());  // the first wait's close finds its window gone, not the second one
  // Both windows carry the same label and get_window now finds the second, so a close that went by
  // label alone would end the wrong sign-in.
  EXPECT_TRUE(app->made[1]->is_open());

  EXPECT_FALSE(app->made[1]->navigate_to(std::string(kRedirect) + "?code=C2&state=0123abcd"));
  ASSERT_TRUE(app->run_jobs());
  EXPECT_EQ(second.get(), Outcome(CodeOutcome("C2")));
}

TEST(LoginCodeSlotTest, DeliversOnceWhoeverComesFirst) {
  auto [sender, receiver] = core::make_channel<CodeOutcome>();
  LoginCodeSlot slot(std::move(sender));
  EXPECT_TRUE(slot.deliver(CodeOutcome("a")));
  // The first delivery settles the slot whatever comes next: a window closed after the redirect
  // cannot replace the code with none.
  EXPECT_FALSE(slot.deliver(std::nullopt));
  EXPECT_FALSE(slot.deliver(CodeOutcome("b")));
  EXPECT_EQ(receiver.try_recv(), CodeOutcome("a"));
  // The two refused deliveries put nothing in the channel, so a second read finds it empty.
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

}  // namespace
