#pragma once
// What a command's body slot is made of: the argument tags (what each argument is and how a body receives it),
// the value a body returns for each reply kind, and the slot's function type. Shared by every part of the
// protocol table (src/dispatch/commands/*.hpp); it changes only when the protocol gains a kind of argument or
// of reply.
//
// A body receives the arguments of its command in the wrapper's order and returns its reply kind's value:
//     bodies.window_close = [](app::Window& w) -> std::expected<bool, app::CommandError> { ... };
//     bodies.game_launch = [](app::AppHandle& a, app::StoreState& s, core::json::Json p)
//         -> core::Task<std::expected<core::json::Json, app::CommandError>> { co_return ...; };
// Asynchronous bodies return a core::Task; they are awaited inside the command's task. Managed states and
// handles are passed by reference and stay alive until the body has finished.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "src/db/db_reply.hpp"
#include "src/dispatch/command_error.hpp"
#include "src/dispatch/command_table.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

// ---- argument tags: what each argument is and how a body receives it ----

struct AppArg {
  using param = AppHandle&;
  static constexpr ArgKind kind = ArgKind::App;
};
struct WindowArg {
  using param = Window&;
  static constexpr ArgKind kind = ArgKind::Window;
};
struct WebViewWindowArg {
  using param = Window&;
  static constexpr ArgKind kind = ArgKind::WebViewWindow;
};
struct StoreArg {
  using param = StoreState&;
  static constexpr ArgKind kind = ArgKind::Store;
};
struct TracerArg {
  using param = TracerState&;
  static constexpr ArgKind kind = ArgKind::Tracer;
};
struct SessionArg {
  using param = SessionState&;
  static constexpr ArgKind kind = ArgKind::Session;
};
struct ConnexionArg {
  using param = SessionState&;
  static constexpr ArgKind kind = ArgKind::Connexion;
};
struct DiscordArg {
  using param = DiscordState&;
  static constexpr ArgKind kind = ArgKind::DiscordState;
};
struct ResilienceArg {
  using param = ResilienceState&;
  static constexpr ArgKind kind = ArgKind::ResilienceState;
};
struct UpdateArg {
  using param = UpdateState&;
  static constexpr ArgKind kind = ArgKind::UpdateState;
};
struct PayloadOptValue {  // no payload when the member is missing or null
  using param = std::optional<core::json::Json>;
  static constexpr ArgKind kind = ArgKind::Payload;
  static constexpr PayloadForm form = PayloadForm::OptionalValue;
};
struct PayloadValue {
  using param = core::json::Json;
  static constexpr ArgKind kind = ArgKind::Payload;
  static constexpr PayloadForm form = PayloadForm::Value;
};
struct PayloadOptText {
  using param = std::optional<std::string>;
  static constexpr ArgKind kind = ArgKind::Payload;
  static constexpr PayloadForm form = PayloadForm::OptionalText;
};
struct PayloadText {
  using param = std::string;
  static constexpr ArgKind kind = ArgKind::Payload;
  static constexpr PayloadForm form = PayloadForm::Text;
};
struct PayloadU32 {
  using param = std::uint32_t;
  static constexpr ArgKind kind = ArgKind::Payload;
  static constexpr PayloadForm form = PayloadForm::U32;
};

// ---- what a body returns, by reply kind ----

template <ReplyKind K>
struct ReplyOf;
template <> struct ReplyOf<ReplyKind::Value> { using type = core::json::Json; };
template <> struct ReplyOf<ReplyKind::Result> { using type = std::expected<core::json::Json, CommandError>; };
template <> struct ReplyOf<ReplyKind::Text> { using type = std::string; };
template <> struct ReplyOf<ReplyKind::Flag> { using type = bool; };
template <> struct ReplyOf<ReplyKind::FlagResult> { using type = std::expected<bool, CommandError>; };
template <> struct ReplyOf<ReplyKind::SuccessResult> { using type = std::expected<bool, CommandError>; };
template <> struct ReplyOf<ReplyKind::List> { using type = std::vector<std::string>; };
template <> struct ReplyOf<ReplyKind::Object> { using type = core::json::OrderedJson; };
template <> struct ReplyOf<ReplyKind::Envelope> { using type = db::DbReply; };

template <CommandMode M, ReplyKind K, class... A>
struct BodySlot;
template <ReplyKind K, class... A>
struct BodySlot<CommandMode::Sync, K, A...> {
  using type = std::function<typename ReplyOf<K>::type(typename A::param...)>;
};
template <ReplyKind K, class... A>
struct BodySlot<CommandMode::Async, K, A...> {
  using type = std::function<core::Task<typename ReplyOf<K>::type>(typename A::param...)>;
};
template <CommandMode M, ReplyKind K, class... A>
using BodyFor = typename BodySlot<M, K, A...>::type;

// One body slot, named after its command, in the struct of its area's bodies.
#define APP_BODY_SLOT(area, name, mode, reply, ...) \
  ::app::BodyFor<::app::CommandMode::mode, ::app::ReplyKind::reply __VA_OPT__(, ) __VA_ARGS__> name;

}  // namespace app
