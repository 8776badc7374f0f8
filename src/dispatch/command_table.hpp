#pragma once
// The fixed list of the page's commands: name, mode, arguments in the order the wrapper takes them, and the
// kind of reply. The shell may use it to build its permission list; the dispatcher matches names exactly.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace app {

// Sync: runs on the UI thread inside the dispatcher's call. Async: one task per call, in the dispatcher's scope,
// on the shared async runtime.
enum class CommandMode { Sync, Async };

// How the body's outcome becomes the call's one answer.
enum class ReplyKind {
  Value,          // the body's JSON value
  Result,         // the body's JSON value, or its error text as a rejection
  Text,           // a JSON string
  Flag,           // true or false
  FlagResult,     // true or false, or the body's error text as a rejection
  SuccessResult,  // {"success": flag}, or the body's error text as a rejection
  List,           // a JSON array of strings
  Object,         // the bridge record, members in their own order
  Envelope,       // the store reply {"success":true,"data":...}, written by the store's reply writer
};

// The forms of the member "payload" of the call's argument object.
enum class PayloadForm {
  OptionalValue,  // any JSON value; missing or null: no payload
  Value,          // any JSON value, null included; missing: rejection
  OptionalText,   // a JSON string; missing or null: no text; another kind: rejection
  Text,           // a JSON string; anything else, missing included: rejection
  U32,            // a JSON integer from 0 to 4294967295; anything else: rejection
};

enum class ArgKind {
  App,            // the application handle
  Window,         // the window hosting the calling web view
  WebViewWindow,  // the same, required to be a web-view window (system_get_theme)
  Store,          // managed StoreState
  Tracer,         // managed TracerState
  Session,        // managed SessionState, named `session`
  Connexion,      // managed SessionState, named `connexion`
  DiscordState,   // managed DiscordState, named `state`
  ResilienceState,
  UpdateState,
  Payload,
};

struct ArgInfo {
  ArgKind kind;
  std::string_view name;            // as named in rejection texts: "app", "window", "store", "payload", ...
  std::optional<PayloadForm> form;  // set for ArgKind::Payload only
};

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
  ReplyKind reply;
  std::vector<ArgInfo> args;  // in the order the wrapper takes them
};

// All 104 commands. `hide_to_tray` and `minimize_to_tray` share one wrapper and body.
std::span<const CommandInfo> command_table();
// Exact, byte-for-byte match; nullptr when the name is not a command.
const CommandInfo* find_command(std::string_view name);

std::string_view to_string(ReplyKind);
std::string_view to_string(PayloadForm);

}  // namespace app
