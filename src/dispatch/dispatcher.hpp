#pragma once
// The command dispatcher: the one entry through which every call of the page reaches the native side.
//
// A call is a command name, the call's arguments (normally the JSON text of an object whose member
// "payload" carries the command's input), the label of the calling window, the application handle and a
// reply callback that receives exactly one answer. The dispatcher does not know the web view: the shell
// turns a page request into an app::Call, hands it to Dispatcher::invoke_handler, and turns the answer
// back into the page's promise; tests build calls directly.
//
//     app::CommandBodies bodies;                // each area fills its own part (command_bodies.hpp)
//     app::add_store_bodies(bodies.store);
//     app::Dispatcher dispatcher{bodies};
//     app::Call call{.command = "db_get_theme",
//                    .arguments = app::CallArguments::json_text(R"({"payload":null})"),
//                    .window_label = "main",
//                    .app = app_handle,
//                    .reply = [](app::CallReply r) { /* r.json: JSON text, value or rejection reason */ }};
//     if (!dispatcher.invoke_handler(std::move(call))) { /* shell rejects: command not found */ }
//
// Synchronous commands run inline, on the calling (user-interface) thread, and have answered when
// invoke_handler returns. Asynchronous commands run as one task per call on the shared async runtime, in the
// dispatcher's own task scope; invoke_handler returns before their arguments are looked at and the answer
// comes later, from a worker thread. At shutdown, close() refuses new calls and waits for those still running:
// a call is not cancelled, so a store change the page asked for before quitting or restarting is made. A body
// that may wait long races its waits against its own area's token, which the shutdown cancels first.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/json/json.hpp"
#include "core/runtime/task_scope.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

// ---------------------------------------------------------------------------------------------------------
// Call arguments

// What the page sent as the call's arguments. JSON text is parsed (with the reader's nesting limit) only by a
// wrapper that takes `payload`, on the thread that runs the command; a text that does not parse rejects
// those commands and is ignored by the others, exactly like a byte body.
struct CallArguments {
  struct JsonText {
    std::string text;
  };
  struct Bytes {
    std::vector<std::uint8_t> data;
  };
  std::variant<JsonText, core::json::Json, Bytes> body = core::json::Json::object();

  static CallArguments json_text(std::string text) { return {JsonText{std::move(text)}}; }
  static CallArguments json(core::json::Json value) { return {std::move(value)}; }
  static CallArguments bytes(std::vector<std::uint8_t> data) { return {Bytes{std::move(data)}}; }
};

// ---------------------------------------------------------------------------------------------------------
// Replies

// The one answer of a call. `json` is always JSON text: the compact reply value when `kind` is Resolve, the
// rejection reason (a JSON string) when it is Reject.
struct CallReply {
  enum class Kind { Resolve, Reject };
  Kind kind = Kind::Resolve;
  std::string json;

  bool resolved() const { return kind == Kind::Resolve; }
  // The rejection reason as plain text (the decoded JSON string; the raw text when it is not a JSON string).
  std::string error_text() const;
};

// Called exactly once per call that the dispatcher accepted, from the thread that ran the command (the UI
// thread for synchronous commands, a runtime worker for asynchronous ones). Never called for a name that is
// not in the table. Must not block on the UI thread.
using ReplyCallback = std::function<void(CallReply)>;

// ---------------------------------------------------------------------------------------------------------
// The call and the dispatcher

struct Call {
  std::string command;
  CallArguments arguments;
  std::string window_label;          // label of the window hosting the calling web view
  std::shared_ptr<AppHandle> app;    // kept alive by an asynchronous call until it has answered
  ReplyCallback reply;
};

struct CommandBodies;  // command_bodies.hpp

class Dispatcher {
 public:
  // Builds the fixed table of the 104 commands around `bodies` (a body left empty answers "not available").
  // Asynchronous commands run on `async_executor`; by default the shared async runtime.
  explicit Dispatcher(const CommandBodies& bodies, asio::any_io_executor async_executor = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Finds the command by exact name and runs its wrapper: inline for a synchronous command, as a new task
  // for an asynchronous one. Returns false, without answering, when the name is not in the table (the
  // shell then rejects the call with its own command-not-found text). Called on the UI thread.
  bool invoke_handler(Call call) const;

  // Shutdown, in two steps: close() takes no more asynchronous calls (one that arrives afterwards is dropped,
  // and the page's side answers it "did not reply"); wait() returns once each call still running has ended.
  // Not from a runtime thread.
  void close();
  void wait();

 private:
  struct Table;
  std::shared_ptr<const Table> table_;
  asio::any_io_executor executor_;
  mutable core::TaskScope calls_{"commandes"};
};

}  // namespace app
