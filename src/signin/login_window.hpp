#pragma once
// The Microsoft sign-in window ("ms-login"): Microsoft's own pages in a window of their own, watched for the
// return to the redirect address, which brings the authorization code (or its absence).
//
// The window shows outside pages: it gets no page bridge, no script of ours and no page event. Its navigation
// filter sees every navigation (the first load, links, redirects, new-window requests); an address that begins
// with the redirect address ends the wait:
//  - "code" with the "state" this sign-in sent: the code (the last "code" pair wins);
//  - "error", or a code without the matching state: none (the sign-in ends as cancelled);
//  - neither: the page is shown and the sign-in keeps waiting.
// The window's destruction (the player closes it, a second sign-in replaces it, the application ends), a window
// that cannot be built and a job that the shell drops unrun all deliver none: no sign-in waits for ever. At most
// one outcome is delivered per sign-in; the wait closes the window it opened (that very window, not another one
// that bears the label by then).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/lock/lock.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/channel.hpp"
#include "src/dispatch/handles.hpp"

namespace app::signin {

inline constexpr std::string_view kLoginWindowLabel = "ms-login";
inline constexpr std::string_view kLoginWindowTitle = "Connexion Microsoft";
inline constexpr int kLoginWindowWidth = 520;
inline constexpr int kLoginWindowHeight = 720;

// A code, or none.
using CodeOutcome = std::optional<std::string>;

// The sending end of one sign-in's code channel, shared by the window's opener, filter and event handler: the
// first to deliver takes it; later deliveries find it empty and do nothing.
class LoginCodeSlot {
 public:
  explicit LoginCodeSlot(core::Sender<CodeOutcome> sender);
  // Delivers `outcome` when the slot still holds the sender; false when it was already taken.
  bool deliver(CodeOutcome outcome);
  // The window opened for this sign-in (UI thread).
  void set_window(std::weak_ptr<Window> window);
  std::weak_ptr<Window> window() const;

 private:
  struct State {
    std::optional<core::Sender<CodeOutcome>> sender;
    std::weak_ptr<Window> window;
  };
  mutable core::Guarded<State> state_;
};

// What the filter reads in an address under the redirect address.
enum class RedirectVerdict {
  Proceed,  // not the redirect address, or a redirect with neither code nor error: let it load
  Code,     // a code with the matching state
  NoCode,   // an error, or a code without the matching state
};
struct RedirectReading {
  RedirectVerdict verdict = RedirectVerdict::Proceed;
  std::string code;
};
// Reads `url` against the redirect address (a byte prefix test on the whole address) and the expected state.
// The query (up to "#") is read as application/x-www-form-urlencoded pairs; names compare case-sensitively.
RedirectReading read_redirect(std::string_view url, std::string_view redirect_uri, std::string_view expected_state);

// The filter of one sign-in's window: true lets the navigation proceed. Delivers through the slot. UI thread.
bool on_login_navigation(std::string_view url, std::string_view redirect_uri, std::string_view expected_state,
                         LoginCodeSlot& slot);

// What the wait gives: the outcome, or the shell's refusal to run the opener (the window was never opened).
struct OpenRefused {
  bool operator==(const OpenRefused&) const = default;
};

// Opens "ms-login" on the UI thread (asking a window of that label to close first) and waits, on the caller's
// executor, for the outcome; then closes the window it opened. Raced against `token`: a cancelled wait closes
// the window and gives none.
core::Task<std::expected<CodeOutcome, OpenRefused>> await_microsoft_code(std::shared_ptr<AppHandle> app,
                                                                          std::string authorize_url,
                                                                          std::string redirect_uri,
                                                                          std::string expected_state,
                                                                          core::CancellationToken token);

// The job run on the UI thread: builds the window with its filter and event handler. Public for tests.
void open_microsoft_login_window(AppHandle& ui, const std::string& authorize_url, const std::string& redirect_uri,
                                 const std::string& expected_state, const std::shared_ptr<LoginCodeSlot>& slot);

}  // namespace app::signin
