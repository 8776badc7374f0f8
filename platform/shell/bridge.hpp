#pragma once
// The page command bridge: how a page's call reaches the native side and gets its one answer.
//
// A page calls a command with
//     window.__CORV_IPC__.invoke("bridge_ping", {payload: 42})   // a Promise
// which the bridge script turns into a POST to ipc://localhost/<command>. The shell then:
//   1. takes the calling window's label from its own records (never from the request);
//   2. takes the calling frame's origin from the Origin header that the web engine sets for the frame that
//      made the request (a page cannot forge it); a frame of the application's local scheme is `local`;
//   3. asks the access check; a refused call is rejected with "Command <name> not allowed by ACL";
//   4. runs the shell's own commands itself (kShellCommands); hands any other call to the command handler, and
//      when the handler does not know the name the call is rejected with "Command <name> not found".
// The page's promise resolves with the parsed reply value, or fails with the rejection value.
//
// Events go the other way: Window::emit / Application::emit run every listener that the window's top page
// registered with
//     window.__CORV_IPC__.listen("theme-changed", (e) => e.payload).then((stop) => ...)
// listen() first calls the shell command "plugin:event|listen" (so the access check decides whether the page
// may listen at all) and resolves with a function that stops listening. An event reaches a window only while
// the page it shows may listen (ApplicationOptions::event_access), and then its top frame only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::shell {

// Where a call comes from, as the engine reports it.
struct CallerOrigin {
  bool local = false;  // a page of the application's own local scheme
  std::string origin;  // the frame's origin as the engine sent it ("app://localhost", "https://host", "null")
};

// What the access check looks at.
struct CallContext {
  std::string command;
  std::string window_label;
  std::string webview_label;
  CallerOrigin origin;
};

// The one answer of a call. Copies share the same call; the first answer wins and later ones are ignored.
// Safe to use from any thread; the answer reaches the page through the user-interface thread. When the last
// copy goes away without an answer, the call is rejected with "Command <name> did not reply".
class Reply {
 public:
  struct Channel;
  Reply() = default;
  explicit Reply(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  // Resolves the page's promise with the JSON value written in `json_text`.
  void resolve(std::string json_text) const;
  // Rejects the page's promise with the JSON value written in `json_value_text` (a JSON string in practice).
  void reject(std::string json_value_text) const;
  // Whether an answer was already given.
  bool answered() const;

 private:
  std::shared_ptr<Channel> channel_;
};

using RawBody = std::vector<std::uint8_t>;

// One call, as the shell hands it to the command handler.
struct CommandCall {
  std::string command;
  // The call's arguments: JSON text (normally an object of named members), or a raw byte body when the page
  // sent bytes (an ArrayBuffer or typed array).
  std::variant<std::string, RawBody> args;
  std::string window_label;
  std::string webview_label;
  CallerOrigin origin;
  Reply reply;
};

// Whether this caller may use this command. Called on the user-interface thread for every call.
using AccessCheck = std::function<bool(const CallContext&)>;

// Takes a call that passed the access check. Returns false when the command name is unknown (the shell then
// rejects the call itself, the reply left untouched); true when the handler took the call, in which case it
// answers through `call.reply`, now or later. Called on the user-interface thread.
using CommandHandler = std::function<bool(CommandCall&& call)>;

// The commands the shell runs itself, for every page call that the access check admits:
//   "plugin:event|listen"          {event}            -> the listener's id (a number)
//   "plugin:event|unlisten"        {event, eventId}   -> null
//   "plugin:window|start_dragging" {}                 -> null; while the primary button is held, the calling
//                                                        window follows the pointer until it is released
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kWindowStartDragging = "plugin:window|start_dragging";

// Event names may hold letters, digits and "-", "/", ":", "_" only.
bool is_valid_event_name(std::string_view name);

// The script the shell installs at document start in the top frame of every page of every window: defines
// window.__CORV_IPC__ with invoke(command, args) and listen(event, handler).
std::string_view bridge_script();

// The rejection texts of the shell (JSON strings' contents).
std::string not_allowed_text(std::string_view command);  // "Command <name> not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command <name> not found"

}  // namespace platform::shell
