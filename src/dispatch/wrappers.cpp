/*
 * Turns one command call into typed arguments and sends its single answer back as JSON text.
 * CallContext parses the call's body on first need and keeps the result; the payload readers look
 * up the same member in it, check what they need and move the value out, while take_window finds
 * the calling window through the application handle. A reader that fails returns a finished
 * message text and does not answer the call itself. The answer functions write a result as JSON
 * and pass it to Responder, which lets the first answer through and drops later ones.
 */
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/dispatch/detail/wrappers.hpp"

namespace app::detail {
namespace {

// Rejection reasons are always JSON strings; a reason that is not UTF-8 has its bad bytes replaced.
std::string json_string(std::string_view text) {
  // With the replace handler, dump() does not throw on broken UTF-8 as it does by default, so a
  // rejection can still be built from whatever text a failure left. The output is compact and
  // non-ASCII characters stay unescaped.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string wrong_type(std::string_view expected, const Json& found) {
  // type_name() says just "number" for every kind of number, so refusing 1.5 where an integer is
  // wanted would read oddly; floats get words of their own.
  const char* kind = found.is_number_float() ? "a number with a fraction or an exponent" : found.type_name();
  return fmt::format("wrong JSON type: expected {}, found {}", expected, kind);
}

std::string missing_member() { return "the member \"payload\" is missing"; }

}  // namespace

// ---- Responder ----

void Responder::send(CallReply reply) {
  if (answered_) return;
  // Set before the callback runs, so an answer sent from inside the callback, or after it has
  // thrown, is dropped like any second one.
  answered_ = true;
  // Without a callback the reply is discarded, yet the call still counts as answered.
  if (!callback_) return;
  try {
    callback_(std::move(reply));
  } catch (...) {
    spdlog::error("[dispatch] le canal de reponse a echoue");
  }
}

// The text must already be JSON, because it goes out unchanged; reject() takes plain words and
// encodes them.
void Responder::resolve(std::string json_text) { send({CallReply::Kind::Resolve, std::move(json_text)}); }

void Responder::reject(std::string_view reason) { send({CallReply::Kind::Reject, json_string(reason)}); }

// ---- CallContext ----

std::expected<Json*, std::string> CallContext::payload_member() {
  // The readers share this one tree and move the payload out of it, so a payload can be read only
  // once per context: a second read finds a moved-from value. A failed parse stores nothing, and
  // the next call fails the same way.
  if (!parsed_) {
    auto& body = call_.arguments.body;
    if (std::holds_alternative<CallArguments::Bytes>(body)) {
      return std::unexpected(invalid_payload_text(command_, "the arguments are a byte body, not a JSON object"));
    }
    if (auto* text = std::get_if<CallArguments::JsonText>(&body)) {
      auto parsed = core::json::parse(text->text);
      if (!parsed) {
        return std::unexpected(
            invalid_payload_text(command_, "the arguments are not valid JSON: " + parsed.error().message));
      }
      parsed_ = std::move(*parsed);
    } else {
      // Copied, so that moving the payload out of parsed_ leaves the call's own arguments whole.
      parsed_ = std::get<Json>(body);
    }
  }
  // A body such as [1,2] is valid JSON without members. It gives a null pointer, just like an
  // object without "payload", and each reader decides whether that is an error. A non-null pointer
  // leads into parsed_ and is good only as long as the context.
  if (!parsed_->is_object()) return nullptr;
  auto& members = parsed_->get_ref<Json::object_t&>();
  const auto it = members.find("payload");
  return it == members.end() ? nullptr : &it->second;
}

// ---- texts ----

std::string invalid_payload_text(std::string_view command, std::string_view reason) {
  return fmt::format("invalid argument payload of command {}: {}", command, reason);
}

std::string state_not_managed_text(std::string_view argument, std::string_view command) {
  return fmt::format(
      "state not managed: argument {} of command {} needs its state, which must be managed before the command "
      "is used",
      argument, command);
}

std::string no_app_text(std::string_view argument, std::string_view command) {
  return fmt::format("argument {} of command {}: the call carries no application handle", argument, command);
}

std::string no_window_text(std::string_view command, std::string_view label) {
  return fmt::format("argument window of command {}: no window is labelled \"{}\"", command, label);
}

std::string not_webview_window_text(std::string_view command) {
  return fmt::format("argument window of command {}: the calling web view is not a web-view window", command);
}

std::string not_available_text(std::string_view command) {
  return fmt::format("command {} is not available in this build", command);
}

// Names the command and nothing more; the exception's own words go to the log through
// log_body_failure.
std::string body_failed_text(std::string_view command) {
  return fmt::format("command {} failed: internal error", command);
}

void log_body_failure(std::string_view command, std::exception_ptr failure) noexcept {
  try {
    // Rethrowing recovers the type of the stored exception, so that what() can be logged when
    // there is one. The pointer must hold an exception, since rethrowing a null one is not
    // allowed.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    spdlog::error("[dispatch] commande {} : echec inattendu : {}", command, e.what());
  } catch (...) {
    spdlog::error("[dispatch] commande {} : echec inattendu", command);
  }
}

// ---- windows ----

std::expected<std::shared_ptr<Window>, std::string> take_window(CallContext& ctx, bool webview_window) {
  if (!ctx.call().app) return std::unexpected(no_app_text("window", ctx.command()));
  auto window = ctx.call().app->get_window(ctx.call().window_label);
  if (!window) return std::unexpected(no_window_text(ctx.command(), ctx.call().window_label));
  if (webview_window && !window->is_webview_window()) {
    return std::unexpected(not_webview_window_text(ctx.command()));
  }
  return window;
}

// ---- payload forms ----

std::expected<std::optional<Json>, std::string> take_payload_optional_value(CallContext& ctx) {
  auto member = ctx.payload_member();
  if (!member) return std::unexpected(std::move(member.error()));
  // {} and {"payload":null} both give an empty optional, not an error.
  if (*member == nullptr || (*member)->is_null()) return std::optional<Json>();
  return std::optional<Json>(std::move(**member));
}

std::expected<Json, std::string> take_payload_value(CallContext& ctx) {
  auto member = ctx.payload_member();
  if (!member) return std::unexpected(std::move(member.error()));
  // Only absence is refused: {"payload":null} passes and yields a JSON null.
  if (*member == nullptr) return std::unexpected(invalid_payload_text(ctx.command(), missing_member()));
  return std::move(**member);
}

std::expected<std::optional<std::string>, std::string> take_payload_optional_text(CallContext& ctx) {
  auto member = ctx.payload_member();
  if (!member) return std::unexpected(std::move(member.error()));
  // Null has to be caught before the type test, which would refuse it. {"payload":""} still yields
  // an optional that holds a string of no characters.
  if (*member == nullptr || (*member)->is_null()) return std::optional<std::string>();
  if (!(*member)->is_string()) {
    return std::unexpected(invalid_payload_text(ctx.command(), wrong_type("a string", **member)));
  }
  return std::optional<std::string>(std::move((*member)->get_ref<std::string&>()));
}

std::expected<std::string, std::string> take_payload_text(CallContext& ctx) {
  auto member = ctx.payload_member();
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr) return std::unexpected(invalid_payload_text(ctx.command(), missing_member()));
  // Null fails this test too, so {"payload":null} is refused with "expected a string, found null".
  if (!(*member)->is_string()) {
    return std::unexpected(invalid_payload_text(ctx.command(), wrong_type("a string", **member)));
  }
  return std::move((*member)->get_ref<std::string&>());
}

std::expected<std::uint32_t, std::string> take_payload_u32(CallContext& ctx) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  auto member = ctx.payload_member();
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr) return std::unexpected(invalid_payload_text(ctx.command(), missing_member()));
  const Json& value = **member;
  const auto out_of_range = [&] {
    return std::unexpected(invalid_payload_text(
        ctx.command(), fmt::format("value out of range: expected an integer from 0 to {}, found {}", kMax,
                                   value.dump())));
  };
  // Unsigned is asked first because is_number_integer() is also true for unsigned values, and one
  // above the signed 64-bit range must not be read as signed. Here 4294967295 passes and
  // 4294967296 is out of range.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > kMax) return out_of_range();
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // -1 arrives here and is refused as out of range, not as a wrong type.
    if (v < 0 || static_cast<std::uint64_t>(v) > kMax) return out_of_range();
    return static_cast<std::uint32_t>(v);
  }
  // Floats end here even when they are whole: 5.0 is refused, as is the string "5".
  return std::unexpected(invalid_payload_text(ctx.command(), wrong_type("an integer from 0 to 4294967295", value)));
}

// ---- replies ----

namespace {

// Writing can fail only for text that is not UTF-8; the call is then rejected with the writer's words.
template <class J>
void resolve_with(Responder& r, const J& value) {
  std::string text;
  try {
    // The text is finished before the Responder is touched, so when dump() throws, no answer has
    // gone out and the rejection is still the first one.
    text = value.dump();
  } catch (const std::exception& e) {
    r.reject(e.what());
    return;
  }
  r.resolve(std::move(text));
}

}  // namespace

void answer_value(Responder& r, const Json& value) { resolve_with(r, value); }

void answer_result(Responder& r, const std::expected<Json, CommandError>& result) {
  if (result) resolve_with(r, *result);
  else r.reject(rejection_text(result.error()));
}

// Wrapping the text in Json adds the quotes and escapes that resolve() expects to find already in
// place.
void answer_text(Responder& r, const std::string& text) { resolve_with(r, Json(text)); }

void answer_flag(Responder& r, bool flag) { r.resolve(flag ? "true" : "false"); }

// False is a result like true and resolves the call; only the error side rejects it.
void answer_flag_result(Responder& r, const std::expected<bool, CommandError>& result) {
  if (result) answer_flag(r, *result);
  else r.reject(rejection_text(result.error()));
}

void answer_success_result(Responder& r, const std::expected<bool, CommandError>& result) {
  if (result) r.resolve(*result ? R"({"success":true})" : R"({"success":false})");
  else r.reject(rejection_text(result.error()));
}

void answer_list(Responder& r, const std::vector<std::string>& list) { resolve_with(r, Json(list)); }

// resolve_with is a template so that this type is written directly, without a conversion to Json
// first.
void answer_object(Responder& r, const core::json::OrderedJson& object) { resolve_with(r, object); }

// db_reply yields finished text, so it goes straight to resolve() and is not encoded a second
// time.
void answer_envelope(Responder& r, db::DbReply reply) {
  auto text = db::db_reply(std::move(reply));
  if (text) r.resolve(std::move(*text));
  else r.reject(text.error());
}

}  // namespace app::detail
