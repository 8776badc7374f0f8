/*
 * Turns the redirect of the Microsoft sign-in pages into one outcome, a code or none, for a
 * coroutine that waits off the UI thread. The waiter posts a job that opens the window; the
 * navigation filter, the window's event handler and the job's guard share one slot, and the first
 * to deliver empties it, so the order in which they fire does not matter. The wait is raced
 * against a cancellation token, and a second job then closes the window through the reference kept
 * in the slot.
 */
#include "src/signin/login_window.hpp"

#include <utility>
#include <vector>

#include "core/text/text.hpp"
#include "platform/shell/url.hpp"

namespace app::signin {

namespace {

// Pairs keep the order of the query and repeated names are kept, so the caller decides which one
// wins. "a=1&&b" gives ("a", "1") and ("b", ""): the empty piece is skipped and a piece without
// "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The bound is inclusive: for "a=1" the end is 3, start becomes 4 and the loop stops, while
  // after a trailing "&" start equals the size and the empty last piece is skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      std::string value = eq == std::string_view::npos ? std::string() : core::text::form_decode(piece.substr(eq + 1));
      // Just the first "=" splits, so "a=b=c" has the value "b=c"; without one, eq is npos and
      // substr takes the whole piece as the name.
      pairs.emplace_back(core::text::form_decode(piece.substr(0, eq)), std::move(value));
    }
    start = end + 1;
  }
  return pairs;
}

// The fragment is cut first, so a "?" behind "#" does not start a query: "x#a?code=1" gives an
// empty one. The result points into `url` and must not outlive its text.
std::string_view query_of(std::string_view url) {
  const auto fragment = url.find('#');
  if (fragment != std::string_view::npos) url = url.substr(0, fragment);
  const auto question = url.find('?');
  return question == std::string_view::npos ? std::string_view() : url.substr(question + 1);
}

// Receives the one outcome of the channel; a channel closed without one gives none.
core::Task<CodeOutcome> receive(core::Receiver<CodeOutcome> receiver) {
  auto value = co_await receiver.recv();
  co_return value ? std::move(*value) : CodeOutcome{};
}

// Carried by the opener job: when the shell drops the job unrun, the sign-in gets none instead of waiting.
struct UnrunGuard {
  // Not copyable: a copy still marked as not run would deliver none on its destruction while the
  // job was waiting to run.
  UnrunGuard() = default;
  UnrunGuard(const UnrunGuard&) = delete;
  UnrunGuard& operator=(const UnrunGuard&) = delete;
  std::shared_ptr<LoginCodeSlot> slot;
  bool ran = false;
  ~UnrunGuard() {
    if (!ran && slot) slot->deliver(std::nullopt);
  }
};

}  // namespace

LoginCodeSlot::LoginCodeSlot(core::Sender<CodeOutcome> sender) : state_(State{std::move(sender), {}}) {}

bool LoginCodeSlot::deliver(CodeOutcome outcome) {
  auto state = core::lock_or_recover(state_);
  if (!state->sender) return false;
  const core::Sender<CodeOutcome> sender = std::move(*state->sender);
  // A moved-from sender would still count as present in the optional; the reset makes the next
  // delivery return false.
  state->sender.reset();
  (void)sender.send(std::move(outcome));  // nobody waiting any more: dropped
  return true;
}

void LoginCodeSlot::set_window(std::weak_ptr<Window> window) {
  core::lock_or_recover(state_)->window = std::move(window);
}

// The window's filter and event handler hold the slot, so the slot refers back weakly and does not
// keep the window alive.
std::weak_ptr<Window> LoginCodeSlot::window() const { return core::lock_or_recover(state_)->window; }

RedirectReading read_redirect(std::string_view url, std::string_view redirect_uri, std::string_view expected_state) {
  if (!url.starts_with(redirect_uri)) return {};
  std::optional<std::string> code;
  std::optional<std::string> state;
  bool error = false;
  for (auto& [name, value] : form_pairs(query_of(url))) {
    if (name == "code") {
      code = std::move(value);
    } else if (name == "error") {
      error = true;
    } else if (name == "state") {
      state = std::move(value);
    }
  }
  // The code is tested before the error. With the expected state "ab", "?code=X&state=ab" gives
  // Code with "X", "?code=X&state=cd" and "?code=X" give NoCode, and "?state=ab" falls through to
  // Proceed.
  if (code) {
    if (state && *state == expected_state) return {RedirectVerdict::Code, std::move(*code)};
    return {RedirectVerdict::NoCode, {}};
  }
  if (error) return {RedirectVerdict::NoCode, {}};
  return {};
}

bool on_login_navigation(std::string_view url, std::string_view redirect_uri, std::string_view expected_state,
                         LoginCodeSlot& slot) {
  auto reading = read_redirect(url, redirect_uri, expected_state);
  // Both outcomes return false, which stops the redirect address from loading. That holds even
  // when the slot was already emptied, as the result of deliver is not consulted.
  switch (reading.verdict) {
    case RedirectVerdict::Proceed: return true;
    case RedirectVerdict::Code: slot.deliver(std::move(reading.code)); return false;
    case RedirectVerdict::NoCode: slot.deliver(std::nullopt); return false;
  }
  return true;
}

void open_microsoft_login_window(AppHandle& ui, const std::string& authorize_url, const std::string& redirect_uri,
                                 const std::string& expected_state, const std::shared_ptr<LoginCodeSlot>& slot) {
  // An earlier window's handler holds the slot of its own sign-in, so its destruction ends that
  // wait and not this one.
  if (auto open = ui.get_window(kLoginWindowLabel)) (void)open->close();
  if (!platform::shell::is_absolute_url(authorize_url)) {
    slot->deliver(std::nullopt);
    return;
  }
  platform::shell::WindowOptions options;
  options.label = std::string(kLoginWindowLabel);
  options.url = authorize_url;
  options.title = std::string(kLoginWindowTitle);
  options.width = kLoginWindowWidth;
  options.height = kLoginWindowHeight;
  options.page_bridge = false;
  // The filter outlives this call, so it takes copies of the two texts and a share of the slot.
  options.navigation_filter = [slot, redirect_uri, expected_state](std::string_view url) {
    return on_login_navigation(url, redirect_uri, expected_state, *slot);
  };
  auto made = ui.create_window(std::move(options));
  if (!made) {
    // The guard already counts as run and stays silent, so a failure here has to deliver for
    // itself; otherwise the waiter would hang until cancelled.
    slot->deliver(std::nullopt);
    return;
  }
  slot->set_window(*made);
  (*made)->on_event([slot](const platform::shell::WindowEvent& event) {
    if (event.kind == platform::shell::WindowEventKind::Destroyed) slot->deliver(std::nullopt);
  });
}

core::Task<std::expected<CodeOutcome, OpenRefused>> await_microsoft_code(std::shared_ptr<AppHandle> app,
                                                                          std::string authorize_url,
                                                                          std::string redirect_uri,
                                                                          std::string expected_state,
                                                                          core::CancellationToken token) {
  auto [sender, receiver] = core::make_channel<CodeOutcome>();
  auto slot = std::make_shared<LoginCodeSlot>(std::move(sender));
  auto guard = std::make_shared<UnrunGuard>();
  guard->slot = slot;
  auto opener = [guard, authorize_url = std::move(authorize_url), redirect_uri = std::move(redirect_uri),
                 expected_state = std::move(expected_state)](AppHandle& ui) {
    // Set before the opening: from here on, the function called next answers for the delivery.
    guard->ran = true;
    open_microsoft_login_window(ui, authorize_url, redirect_uri, expected_state, guard->slot);
  };
  guard.reset();  // the job alone holds it now
  // A refusal is kept apart from none, because the caller reports it as an error and treats none
  // as cancelled.
  if (!app->run_on_ui_thread(std::move(opener))) co_return std::unexpected(OpenRefused{});

  auto waiting = receive(std::move(receiver));
  std::optional<CodeOutcome> outcome = co_await core::race(token, std::move(waiting));

  // Close the window this sign-in opened (a refusal of the job, when the application ends, is of no matter).
  auto closer = [slot](AppHandle&) {
    if (auto window = slot->window().lock(); window && window->is_open()) (void)window->close();
  };
  (void)app->run_on_ui_thread(std::move(closer));
  // The outer optional is empty when the token won the race, the inner one when the window brought
  // no code; both come out as none.
  co_return outcome ? std::move(*outcome) : CodeOutcome{};
}

}  // namespace app::signin
