/*
 * Turns one page call into at most one body run and one answer. Both wrappers move the reply
 * callback into a Responder, let take_all collect one holder per argument tag, pass what the
 * holders give to the body through call_body, and hand the result to answer, which picks the form
 * of the reply. A missing argument, an empty slot or an exception ends in a rejection instead.
 * Holders own what the body's references point at, so they must live until the body has finished.
 */
#pragma once
// The command wrappers: take the arguments of one call in the command's order, run the body, answer once.
// Internal to the dispatcher; one instantiation per command, generated from APP_COMMAND_LIST.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "src/dispatch/command_slots.hpp"
#include "src/dispatch/dispatcher.hpp"

namespace app::detail {

using core::json::Json;

// Sends the call's one answer. Later answers are dropped (no path of a wrapper makes one).
class Responder {
 public:
  explicit Responder(ReplyCallback callback) : callback_(std::move(callback)) {}
  Responder(Responder&&) = default;
  Responder& operator=(Responder&&) = default;

  void resolve(std::string json_text);
  void reject(std::string_view reason);  // sent as a JSON string
  bool answered() const { return answered_; }

 private:
  void send(CallReply reply);

  ReplyCallback callback_;
  bool answered_ = false;
};

// One call while its wrapper runs: the call itself, the command's name as called, and the argument object
// once it has been read.
class CallContext {
 public:
  CallContext(Call& call, std::string_view command) : call_(call), command_(command) {}

  Call& call() { return call_; }
  std::string_view command() const { return command_; }

  // The member "payload": nullptr when missing (also when the arguments are not a JSON object); an error
  // text when the arguments are a byte body or JSON text that does not parse. The value may be moved from.
  std::expected<Json*, std::string> payload_member();

 private:
  // Not owned: the wrapper's Call must outlive this context. The asynchronous wrapper ensures it
  // by keeping the call as a parameter in its coroutine frame.
  Call& call_;
  std::string_view command_;
  std::optional<Json> parsed_;
};

// ---- rejection texts of the wrappers ----
std::string invalid_payload_text(std::string_view command, std::string_view reason);
std::string state_not_managed_text(std::string_view argument, std::string_view command);
std::string no_app_text(std::string_view argument, std::string_view command);
std::string no_window_text(std::string_view command, std::string_view label);
std::string not_webview_window_text(std::string_view command);
std::string not_available_text(std::string_view command);
std::string body_failed_text(std::string_view command);
void log_body_failure(std::string_view command, std::exception_ptr failure) noexcept;

// ---- taking one argument ----

template <class A>
struct Taker;

template <>
struct Taker<AppArg> {
  using holder = std::shared_ptr<AppHandle>;
  static std::expected<holder, std::string> take(CallContext& ctx) {
    if (!ctx.call().app) return std::unexpected(no_app_text("app", ctx.command()));
    // The copy shares ownership, so the application stays alive for as long as the holder does,
    // across any suspension of the body.
    return ctx.call().app;
  }
  static AppHandle& give(holder& h) { return *h; }
};

std::expected<std::shared_ptr<Window>, std::string> take_window(CallContext& ctx, bool webview_window);

template <>
struct Taker<WindowArg> {
  using holder = std::shared_ptr<Window>;
  static std::expected<holder, std::string> take(CallContext& ctx) { return take_window(ctx, false); }
  static Window& give(holder& h) { return *h; }
};

template <>
struct Taker<WebViewWindowArg> {
  using holder = std::shared_ptr<Window>;
  static std::expected<holder, std::string> take(CallContext& ctx) { return take_window(ctx, true); }
  static Window& give(holder& h) { return *h; }
};

// A managed state held for one call. Kept untyped so that states only declared here are never completed.
struct HeldState {
  // Keeps the deleter it was created with, so dropping the last reference here destroys the state
  // correctly even where its type is only declared.
  std::shared_ptr<void> owner;
};

template <class State>
struct StateTaker {
  using holder = HeldState;
  // The state is chosen by type alone; `argument` goes only into the rejection text.
  static std::expected<holder, std::string> take_named(CallContext& ctx, std::string_view argument) {
    // States are reached through the application, so a call without one gets the same refusal as a
    // slot not yet set.
    if (!ctx.call().app) return std::unexpected(state_not_managed_text(argument, ctx.command()));
    std::shared_ptr<void> state = ctx.call().app->states().template get_untyped<State>();
    if (state.get() == nullptr) return std::unexpected(state_not_managed_text(argument, ctx.command()));
    return HeldState{std::move(state)};
  }
  // The cast is valid because the slot is picked by State's exact type and was filled from a
  // pointer to that same type.
  static State& give(holder& h) { return *static_cast<State*>(h.owner.get()); }
};

template <> struct Taker<StoreArg> : StateTaker<StoreState> {
  static auto take(CallContext& ctx) { return take_named(ctx, "store"); }
};
template <> struct Taker<TracerArg> : StateTaker<TracerState> {
  static auto take(CallContext& ctx) { return take_named(ctx, "tracer"); }
};
template <> struct Taker<SessionArg> : StateTaker<SessionState> {
  static auto take(CallContext& ctx) { return take_named(ctx, "session"); }
};
// Reads the same slot as SessionArg; only the argument name in a refusal differs, `connexion`
// instead of `session`.
template <> struct Taker<ConnexionArg> : StateTaker<SessionState> {
  static auto take(CallContext& ctx) { return take_named(ctx, "connexion"); }
};
template <> struct Taker<DiscordArg> : StateTaker<DiscordState> {
  static auto take(CallContext& ctx) { return take_named(ctx, "state"); }
};
template <> struct Taker<ResilienceArg> : StateTaker<ResilienceState> {
  static auto take(CallContext& ctx) { return take_named(ctx, "state"); }
};
template <> struct Taker<UpdateArg> : StateTaker<UpdateState> {
  static auto take(CallContext& ctx) { return take_named(ctx, "state"); }
};

std::expected<std::optional<Json>, std::string> take_payload_optional_value(CallContext& ctx);
std::expected<Json, std::string> take_payload_value(CallContext& ctx);
std::expected<std::optional<std::string>, std::string> take_payload_optional_text(CallContext& ctx);
std::expected<std::string, std::string> take_payload_text(CallContext& ctx);
std::expected<std::uint32_t, std::string> take_payload_u32(CallContext& ctx);

template <class T, auto Fn>
struct PayloadTaker {
  using holder = T;
  static std::expected<holder, std::string> take(CallContext& ctx) { return Fn(ctx); }
  // Moves the value out, so each holder can give its payload once; a second call would return a
  // moved-from value.
  static T give(holder& h) { return std::move(h); }
};

template <> struct Taker<PayloadOptValue> : PayloadTaker<std::optional<Json>, &take_payload_optional_value> {};
template <> struct Taker<PayloadValue> : PayloadTaker<Json, &take_payload_value> {};
template <> struct Taker<PayloadOptText> : PayloadTaker<std::optional<std::string>, &take_payload_optional_text> {};
template <> struct Taker<PayloadText> : PayloadTaker<std::string, &take_payload_text> {};
template <> struct Taker<PayloadU32> : PayloadTaker<std::uint32_t, &take_payload_u32> {};

// Takes every argument in order; the first failure ends the walk and is the only one reported.
template <class... A>
std::expected<std::tuple<typename Taker<A>::holder...>, std::string> take_all(CallContext& ctx) {
  using Args = std::tuple<A...>;
  // Each part starts empty because a holder exists only once its argument has been taken; this way
  // no holder type needs a default constructor.
  std::tuple<std::optional<typename Taker<A>::holder>...> parts;
  std::string error;
  bool ok = true;
  // A fold over the comma operator runs strictly left to right, which is what makes the order of
  // the tags the order of taking.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          // A fold cannot be left early, so the steps after a failure still run but return here.
          // For luckperms_get_rank (StoreArg, ConnexionArg) with no store set, the error names
          // `store` and the session is never looked up.
          if (!ok) return;
          auto taken = Taker<std::tuple_element_t<I, Args>>::take(ctx);
          if (!taken) {
            ok = false;
            error = std::move(taken.error());
            return;
          }
          std::get<I>(parts).emplace(std::move(*taken));
        }(),
        ...);
  }(std::index_sequence_for<A...>{});
  if (!ok) return std::unexpected(std::move(error));
  // Reached only when every step has filled its part, so each dereference is valid. A command
  // without arguments, such as db_backup, gets an empty tuple.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<typename Taker<A>::holder...>(std::move(*std::get<I>(parts))...);
  }(std::index_sequence_for<A...>{});
}

// Returns exactly what the body returns: the finished reply for a synchronous command, something
// to co_await for an asynchronous one. The give calls may run in any order, since each touches
// only its own holder.
template <class... A, class Body, class Holders>
decltype(auto) call_body(const Body& body, Holders& holders) {
  using Args = std::tuple<A...>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return body(Taker<std::tuple_element_t<I, Args>>::give(std::get<I>(holders))...);
  }(std::index_sequence_for<A...>{});
}

// ---- answering by reply kind ----

void answer_value(Responder& r, const Json& value);
void answer_result(Responder& r, const std::expected<Json, CommandError>& result);
void answer_text(Responder& r, const std::string& text);
void answer_flag(Responder& r, bool flag);
void answer_flag_result(Responder& r, const std::expected<bool, CommandError>& result);
void answer_success_result(Responder& r, const std::expected<bool, CommandError>& result);
void answer_list(Responder& r, const std::vector<std::string>& list);
void answer_object(Responder& r, const core::json::OrderedJson& object);
void answer_envelope(Responder& r, db::DbReply reply);

template <ReplyKind K>
void answer(Responder& r, typename ReplyOf<K>::type&& out) {
  // The branches must stay `if constexpr`: the type of `out` depends on K, so the calls for the
  // other kinds would not compile. A kind not named here falls through to the envelope, the only
  // form that takes its reply by move.
  if constexpr (K == ReplyKind::Value) answer_value(r, out);
  else if constexpr (K == ReplyKind::Result) answer_result(r, out);
  else if constexpr (K == ReplyKind::Text) answer_text(r, out);
  else if constexpr (K == ReplyKind::Flag) answer_flag(r, out);
  else if constexpr (K == ReplyKind::FlagResult) answer_flag_result(r, out);
  else if constexpr (K == ReplyKind::SuccessResult) answer_success_result(r, out);
  else if constexpr (K == ReplyKind::List) answer_list(r, out);
  else if constexpr (K == ReplyKind::Object) answer_object(r, out);
  else answer_envelope(r, std::move(out));
}

// ---- the two wrapper shapes ----

template <auto Area, auto Slot, ReplyKind K, class... A>
void sync_wrapper(std::string_view command, const CommandBodies& bodies, Call& call) {
  // Takes the callback out of the call before anything can fail, so every path below answers
  // through the responder; call.reply must not be used after this.
  Responder responder(std::move(call.reply));
  CallContext ctx(call, command);
  try {
    auto holders = detail::take_all<A...>(ctx);
    if (!holders) {
      responder.reject(holders.error());
      return;
    }
    const auto& body = (bodies.*Area).*Slot;
    // Tested after the arguments, so a call with a bad argument is told about that even when the
    // body is absent as well.
    if (!static_cast<bool>(body)) {
      responder.reject(not_available_text(command));
      return;
    }
    detail::answer<K>(responder, detail::call_body<A...>(body, *holders));
  } catch (...) {
    log_body_failure(command, std::current_exception());
    // The exception may come from sending the answer and not from the body, so reject only if no
    // answer has been recorded.
    if (!responder.answered()) responder.reject(body_failed_text(command));
  }
}

template <auto Area, auto Slot, ReplyKind K, class... A>
core::Task<void> async_wrapper(std::string_view command, std::shared_ptr<const CommandBodies> bodies, Call call) {
  Responder responder(std::move(call.reply));
  CallContext ctx(call, command);
  std::exception_ptr failure;
  try {
    auto holders = detail::take_all<A...>(ctx);
    if (!holders) {
      responder.reject(holders.error());
      co_return;
    }
    // This reference stays valid across the co_await because the frame's own share keeps the
    // bodies alive.
    const auto& body = ((*bodies).*Area).*Slot;
    if (!static_cast<bool>(body)) {
      responder.reject(not_available_text(command));
      co_return;
    }
    detail::answer<K>(responder, co_await detail::call_body<A...>(body, *holders));
  } catch (...) {
    failure = std::current_exception();
  }
  // Handled outside the try block, so the holders are already released when the rejection goes
  // out; a successful answer is sent while they are still held.
  if (failure) {
    log_body_failure(command, failure);
    if (!responder.answered()) responder.reject(body_failed_text(command));
  }
}

}  // namespace app::detail
