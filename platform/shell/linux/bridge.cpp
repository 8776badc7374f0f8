/*
 * Carries calls from pages to native code and their answers back over the ipc scheme. The injected
 * script turns a call into a POST whose path is the command name; handle_ipc_request() finds the
 * calling window, asks the access check, reads the arguments, then tries the shell's own commands
 * before the application's handler. Each call past the preflight gets a Reply, whose copies share
 * one Channel that lets exactly one answer out. Handlers may answer later and from another thread,
 * as the Channel keeps the request referenced and moves the answer to the UI thread.
 */
#include "platform/shell/bridge.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/shell/linux/shell_internal.hpp"
#include "platform/shell/ui_queue.hpp"

namespace platform::shell {

namespace {

// Larger argument bodies are refused before they are read.
constexpr gsize kMaxBodyBytes = 64u << 20;

// Runs in the page and does nothing if the bridge is already there. invoke() sends binary
// arguments as application/octet-stream and others as JSON labelled text/plain, a type that by
// itself needs no CORS preflight; handle_ipc_request() tells the two apart by that type. An empty
// answer becomes null, text that is not JSON stays a string, and a status outside 200-299 makes
// the promise throw the value. dispatch() works on a copy of the handlers, so one may remove
// itself, and an exception in one does not stop the rest.
constexpr std::string_view kBridgeScript = R"JS((function () {
  if (window.__CORV_IPC__) return;
  var listeners = new Map();
  function invoke(command, args) {
    var body, type;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      type = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      type = 'text/plain;charset=UTF-8';
    }
    return fetch('ipc://localhost/' + encodeURIComponent(String(command)), {
      method: 'POST', body: body, headers: {'Content-Type': type}, cache: 'no-store'
    }).then(function (response) {
      return response.text().then(function (text) {
        var value = null;
        if (text.length) {
          try { value = JSON.parse(text); } catch (e) { value = text; }
        }
        if (response.ok) return value;
        throw value;
      });
    });
  }
  function listen(event, handler) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Map(); listeners.set(name, set); }
    // Held at once, so that no event sent after the call is missed; let go when the shell refuses.
    var token = {};
    set.set(token, handler);
    return invoke('plugin:event|listen', {event: name}).then(function (id) {
      return function () {
        set.delete(token);
        return invoke('plugin:event|unlisten', {event: name, eventId: id}).then(function () {}, function () {});
      };
    }, function (refusal) {
      set.delete(token);
      throw refusal;
    });
  }
  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (handler) {
      try { handler({event: event, payload: payload}); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__CORV_IPC__', {
    value: Object.freeze({invoke: invoke, listen: listen, __dispatch: dispatch}),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";

// Quotes and escapes text as a JSON string: say "hi" becomes "say \"hi\"". Invalid UTF-8 is
// replaced rather than thrown on, since command names and error texts can hold any bytes.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sends one response for an ipc:// request. UI thread only.
void finish(WebKitURISchemeRequest* request, int status, const std::string& body, const std::string& allow_origin) {
  // Copies the body, so the stream does not depend on the caller's string.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Rejected");
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Without this header the engine would not let the page read a cross-origin answer. An empty
  // origin means that the request carried none.
  if (!allow_origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers the CORS question that the engine asks before a POST with a type such as
// application/octet-stream. The command is not looked at here; its access check comes with the
// POST itself.
void finish_preflight(WebKitURISchemeRequest* request, const std::string& allow_origin) {
  GInputStream* stream = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(response, 204, "No Content");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!allow_origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The arguments of a shell command: a JSON object, or nullopt.
std::optional<nlohmann::json> argument_object(const std::string& body) {
  // Exceptions are turned off, so malformed text gives a discarded value instead of a throw. Valid
  // JSON that is not an object, such as [1], is refused too.
  auto args = nlohmann::json::parse(body, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return std::nullopt;
  return args;
}

// The member `name` of `args`; null when `args` is none or has no such member. (Indexing a const JSON object with a
// name it lacks reads past the end of its members, so a missing member is looked up, never indexed.)
const nlohmann::json* member(const std::optional<nlohmann::json>& args, std::string_view name) {
  if (!args) return nullptr;
  const auto it = args->find(name);
  return it != args->end() ? &*it : nullptr;
}

// The result is already a JSON string, ready for Reply::reject().
std::string invalid_argument(std::string_view command, std::string_view argument, std::string_view reason) {
  return json_string("invalid argument " + std::string(argument) + " of command " + std::string(command) + ": " +
                     std::string(reason));
}

// Runs one of the shell's own commands for `window`; false when `command` is not one of them.
bool run_shell_command(detail::AppCore& core, detail::WindowImpl& window, const std::string& command,
                       const std::string& body, const Reply& reply) {
  // The handlers themselves live in the page's script. This side checks the arguments and gives
  // out ids, so both commands need a valid event name first.
  if (command == kEventListen || command == kEventUnlisten) {
    const auto args = argument_object(body);
    const auto* event = member(args, "event");
    if (event == nullptr || !event->is_string() || !is_valid_event_name(event->get<std::string>())) {
      reply.reject(invalid_argument(command, "event", "an event name of letters, digits and -/:_ is expected"));
      return true;
    }
    if (command == kEventListen) {
      // Ids come from one counter for the whole application, starting one above its initial value,
      // so two windows do not get the same id. The bare number is valid JSON.
      reply.resolve(std::to_string(++core.listener_ids));
      return true;
    }
    const auto* id = member(args, "eventId");
    // The parser marks 7 as unsigned, but not -1, 7.0 or "7", so those are rejected.
    if (id == nullptr || !id->is_number_unsigned()) {
      reply.reject(invalid_argument(command, "eventId", "a listener id is expected"));
      return true;
    }
    reply.resolve("null");
    return true;
  }
  if (command == kWindowStartDragging) {
    if (auto started = window.start_dragging(); !started) {
      reply.reject(json_string(started.error().message));
    } else {
      reply.resolve("null");
    }
    return true;
  }
  // The caller then offers the command to the application's handler.
  return false;
}

}  // namespace

// The answer path of one call. Holds a reference to the engine's request until the answer went out.
struct Reply::Channel {
  // Takes its own reference to the request, so the answer may come after the engine's callback has
  // returned.
  Channel(WebKitURISchemeRequest* request, std::string command, std::string allow_origin)
      : request(GRefRequest(request)), command(std::move(command)), allow_origin(std::move(allow_origin)) {}

  // Runs when the last copy of the Reply is dropped. A handler that forgets to answer thus still
  // gives the page a rejection instead of a promise that stays pending.
  ~Channel() {
    if (!answered.exchange(true)) send(400, json_string("Command " + command + " did not reply"));
  }

  // Call only after winning the exchange on answered: the request is released here, so a second
  // call would have none. The job owns the raw reference and copies the origin, because the
  // Channel may be gone before a posted job runs.
  void send(int status, std::string body) {
    WebKitURISchemeRequest* raw = request.release();
    auto job = [raw, status, body = std::move(body), origin = allow_origin] {
      finish(raw, status, body, origin);
      g_object_unref(raw);
    };
    // The engine's request may be finished on the UI thread only, so answers from other threads
    // are queued.
    if (on_ui_thread()) {
      job();
    } else {
      post_to_ui(std::move(job));
    }
  }

  struct GRefRequest {
    explicit GRefRequest(WebKitURISchemeRequest* r) : p(r) { g_object_ref(p); }
    // Hands the reference to the caller and leaves null, so the destructor does not drop it a
    // second time.
    WebKitURISchemeRequest* release() { return std::exchange(p, nullptr); }
    ~GRefRequest() {
      // Only reached without an answer when send() never ran, which the destructor above rules out.
      if (p != nullptr) g_object_unref(p);
    }
    WebKitURISchemeRequest* p;
  };

  GRefRequest request;
  std::string command;
  std::string allow_origin;
  // Set by exchange(), so when two threads answer at once exactly one of them sends.
  std::atomic<bool> answered{false};
};

// Status 200 makes the page's promise resolve. The text goes out unchanged and should be JSON
// already; later answers, and calls on a Reply without a channel, do nothing.
void Reply::resolve(std::string json_text) const {
  if (channel_ && !channel_->answered.exchange(true)) channel_->send(200, std::move(json_text));
}

// Status 400 makes the page's promise reject with the parsed value. The same first-answer rule
// holds as for resolve().
void Reply::reject(std::string json_value_text) const {
  if (channel_ && !channel_->answered.exchange(true)) channel_->send(400, std::move(json_value_text));
}

// A Reply without a channel counts as answered, since nobody waits for it.
bool Reply::answered() const { return !channel_ || channel_->answered.load(); }

// "app:ready" and "a/b_1" pass; "", "a b" and "a.b" do not. The cast to unsigned char is needed
// because isalnum() is undefined for negative values, and bytes from 0x80 up are refused whatever
// the locale calls a letter.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) != 0 || c == '-' || c == '/' || c == ':' || c == '_') || u >= 0x80) return false;
  }
  return true;
}

std::string_view bridge_script() { return kBridgeScript; }

// Used both for a window without the bridge and for a failed access check, so the page cannot tell
// the two apart.
std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

void detail::handle_ipc_request(AppCore& core, WebKitURISchemeRequest* request) {
  // The frame's origin as the engine reports it for the frame that made the request.
  std::string origin;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request); headers != nullptr) {
    if (const char* value = soup_message_headers_get_one(headers, "Origin"); value != nullptr) origin = value;
  }
  const char* method_raw = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = method_raw != nullptr ? method_raw : "";

  // Handled before a Reply exists, because a preflight is not a call and must not get a command's
  // answer.
  if (method == "OPTIONS") {
    finish_preflight(request, origin);
    return;
  }

  std::string command;
  {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view p = path != nullptr ? path : "";
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    // Undoes the script's encodeURIComponent(): "/plugin%3Aevent%7Clisten" becomes
    // "plugin:event|listen". A malformed escape gives null, and the text is then used undecoded.
    GCharPtr decoded(g_uri_unescape_string(std::string(p).c_str(), nullptr));
    command = decoded ? decoded.get() : std::string(p);
  }

  // From here on each return is covered: either an answer is sent explicitly or the Channel's
  // destructor sends a rejection.
  Reply reply(std::make_shared<Reply::Channel>(request, command, origin));

  if (method != "POST") {
    reply.reject(json_string("the command bridge takes POST requests only"));
    return;
  }

  // The calling window comes from our own records of which window hosts the web view.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowImpl* window = core.find_by_view(view);
  // A window built without the bridge shows pages that are not ours: they call nothing, whatever they send.
  if (window == nullptr || !window->has_page_bridge()) {
    reply.reject(json_string(not_allowed_text(command)));
    return;
  }

  CallContext context;
  context.command = command;
  context.window_label = window->label();
  context.webview_label = window->label();
  context.origin.origin = origin;
  context.origin.local = !origin.empty() && origin == core.options.local_scheme + "://localhost";

  // With no access check configured, every call is refused. The check comes before the body is
  // read, so a refused call costs no argument memory.
  if (!core.options.access_check || !core.options.access_check(context)) {
    reply.reject(json_string(not_allowed_text(command)));
    return;
  }

  // The arguments: JSON text, or raw bytes when the page sent binary data.
  std::string content_type;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request); headers != nullptr) {
    if (const char* value = soup_message_headers_get_one(headers, "Content-Type"); value != nullptr) {
      content_type = value;
    }
  }
  std::string body;
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request); stream != nullptr) {
    char buffer[16384];
    // Reads blocks of 16384 bytes; a shorter block means the end. The limit is tested after each
    // block, so a body of exactly 67108864 bytes (4096 blocks) passes and one more byte is
    // refused.
    for (;;) {
      gsize read = 0;
      if (!g_input_stream_read_all(stream, buffer, sizeof buffer, &read, nullptr, nullptr)) break;
      body.append(buffer, read);
      if (body.size() > kMaxBodyBytes) {
        g_object_unref(stream);
        reply.reject(json_string("the call's arguments are too large"));
        return;
      }
      if (read < sizeof buffer) break;
    }
    // The stream was handed over with a reference, which both this path and the too-large path
    // must drop.
    g_object_unref(stream);
  }

  // A prefix match, so parameters after the type do not matter.
  const bool raw = content_type.rfind("application/octet-stream", 0) == 0;
  // Shell commands take JSON only. A raw body is passed as empty text, which fails to parse, so
  // listen and unlisten reject it.
  if (run_shell_command(core, *window, command, raw ? std::string() : body, reply)) return;

  CommandCall call;
  call.command = command;
  if (raw) {
    call.args = RawBody(body.begin(), body.end());
  } else {
    // An empty body becomes an empty object, so the handler gets text that parses.
    call.args = body.empty() ? std::string("{}") : std::move(body);
  }
  call.window_label = context.window_label;
  call.webview_label = context.webview_label;
  call.origin = context.origin;
  // A copy sharing the same Channel: the handler can keep it to answer later, while the local one
  // can still reject below.
  call.reply = reply;

  // A handler returns false for a command it does not know. If it has answered all the same, this
  // rejection does nothing.
  if (!core.options.command_handler || !core.options.command_handler(std::move(call))) {
    reply.reject(json_string(not_found_text(command)));
  }
}

}  // namespace platform::shell
