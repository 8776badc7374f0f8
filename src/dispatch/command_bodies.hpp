#pragma once
// The bodies behind the 104 commands, one typed slot per body. The application fills the slots of every
// subsystem when it is assembled and hands them to the Dispatcher; a slot left empty makes its command
// answer with the "not available" rejection (after its arguments have been taken, so argument failures look
// the same either way).
//
// A body receives the arguments of its command in the wrapper's order and returns its reply kind's value:
//     bodies.window_close = [](app::Window& w) -> std::expected<bool, std::string> { ... };
//     bodies.game_launch = [](app::AppHandle& a, app::StoreState& s, core::json::Json p)
//         -> core::Task<std::expected<core::json::Json, std::string>> { co_return ...; };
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
template <> struct ReplyOf<ReplyKind::Result> { using type = std::expected<core::json::Json, std::string>; };
template <> struct ReplyOf<ReplyKind::Text> { using type = std::string; };
template <> struct ReplyOf<ReplyKind::Flag> { using type = bool; };
template <> struct ReplyOf<ReplyKind::FlagResult> { using type = std::expected<bool, std::string>; };
template <> struct ReplyOf<ReplyKind::SuccessResult> { using type = std::expected<bool, std::string>; };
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

// ---- the command list: name, mode, reply kind, arguments in order ----
// `minimize_to_tray` is not listed: it is dispatched to the `hide_to_tray` wrapper and body.

// clang-format off
#define APP_COMMAND_LIST(X)                                                                   \
  /* application shell */                                                                     \
  X(app_get_capabilities, Sync, List)                                                         \
  X(app_get_version, Sync, Text, AppArg)                                                      \
  X(app_open_external, Sync, Value, PayloadOptText)                                           \
  X(bridge_ping, Sync, Object, PayloadOptValue)                                               \
  X(cleanup_data, Sync, Value, AppArg, StoreArg)                                              \
  X(frontend_ready, Sync, Value, AppArg)                                                      \
  X(get_external_url, Sync, Text, ResilienceArg)                                              \
  X(get_preference, Sync, Value, StoreArg, PayloadOptValue)                                   \
  X(hide_to_tray, Sync, Value, WindowArg)                                                     \
  X(is_minimized_to_tray, Sync, Flag, WindowArg)                                              \
  X(notify, Sync, Value, AppArg, PayloadOptValue)                                             \
  X(respond_to_close, Sync, Value, AppArg, StoreArg, PayloadOptValue)                         \
  X(send_message, Sync, Value, AppArg, PayloadOptValue)                                       \
  X(set_preference, Sync, Value, StoreArg, PayloadOptValue)                                   \
  X(show_from_tray, Sync, Value, WindowArg)                                                   \
  X(startup_get_enabled, Sync, Value, StoreArg)                                               \
  X(startup_set_enabled, Sync, Value, AppArg, StoreArg, PayloadOptValue)                      \
  X(startup_sync_state, Sync, Value, AppArg, StoreArg)                                        \
  X(update_tray_status, Sync, Value, AppArg, PayloadOptValue)                                 \
  X(window_close, Sync, SuccessResult, WindowArg)                                             \
  X(window_is_maximized, Sync, FlagResult, WindowArg)                                         \
  X(window_minimize, Sync, SuccessResult, WindowArg)                                          \
  X(window_toggle_maximize, Sync, SuccessResult, WindowArg)                                   \
  /* local store */                                                                           \
  X(db_get_settings, Async, Envelope, StoreArg)                                               \
  X(db_update_settings, Async, Envelope, StoreArg, PayloadValue)                              \
  X(db_get_theme, Async, Envelope, StoreArg)                                                  \
  X(db_set_theme, Async, Envelope, StoreArg, PayloadText)                                     \
  X(db_get_language, Async, Envelope, StoreArg)                                               \
  X(db_set_language, Async, Envelope, StoreArg, PayloadText)                                  \
  X(db_get_volume, Async, Envelope, StoreArg)                                                 \
  X(db_set_volume, Async, Envelope, StoreArg, PayloadU32)                                     \
  X(db_is_sound_enabled, Async, Envelope, StoreArg)                                           \
  X(db_set_sound, Async, Envelope, StoreArg, PayloadValue)                                    \
  X(db_are_notifications_enabled, Async, Envelope, StoreArg)                                  \
  X(db_set_notifications, Async, Envelope, StoreArg, PayloadValue)                            \
  X(db_is_auto_update_enabled, Async, Envelope, StoreArg)                                     \
  X(db_set_auto_update, Async, Envelope, StoreArg, PayloadValue)                              \
  X(db_reset_to_defaults, Async, Envelope, StoreArg)                                          \
  X(db_set_auth_data, Async, Envelope, StoreArg, PayloadValue)                                \
  X(db_get_auth_data, Async, Envelope, StoreArg, PayloadText)                                 \
  X(db_get_auth_data_by_type, Async, Envelope, StoreArg, PayloadText)                         \
  X(db_remove_auth_data, Async, Envelope, StoreArg, PayloadText)                              \
  X(db_clear_auth_data_by_type, Async, Envelope, StoreArg, PayloadText)                       \
  X(db_clear_all_auth_data, Async, Envelope, StoreArg)                                        \
  X(db_clean_expired_auth_data, Async, Envelope, StoreArg)                                    \
  X(db_create_account, Async, Envelope, StoreArg, PayloadValue)                               \
  X(db_update_account, Async, Envelope, StoreArg, PayloadValue)                               \
  X(db_delete_account, Async, Envelope, StoreArg, PayloadU32)                                 \
  X(db_delete_all_accounts, Async, Envelope, StoreArg)                                        \
  X(db_get_accounts, Async, Envelope, StoreArg)                                               \
  X(db_get_current_account, Async, Envelope, StoreArg)                                        \
  X(db_login_user, Async, Envelope, StoreArg, PayloadU32)                                     \
  X(db_logout_user, Async, Envelope, StoreArg)                                                \
  X(db_set_config_value, Async, Envelope, StoreArg, PayloadValue)                             \
  X(db_get_config_value, Async, Envelope, StoreArg, PayloadText)                              \
  X(db_get_app_version, Async, Envelope, AppArg)                                              \
  X(db_is_first_run, Async, Envelope, StoreArg)                                               \
  X(db_mark_first_run_complete, Async, Envelope, StoreArg)                                    \
  X(db_check_integrity, Async, Envelope)                                                      \
  X(db_backup, Async, Envelope)                                                               \
  /* game launch */                                                                           \
  X(game_check_installed, Sync, Value, AppArg, PayloadValue)                                  \
  X(game_launch, Async, Result, AppArg, StoreArg, PayloadValue)                               \
  /* backend connection */                                                                    \
  X(session_end, Sync, Value, StoreArg, SessionArg, PayloadOptValue)                          \
  X(session_restore, Async, Result, AppArg, StoreArg, SessionArg)                             \
  /* launcher sign-in and devices */                                                          \
  X(auth_with_microsoft, Async, Result, AppArg, StoreArg, PayloadOptText)                     \
  X(check_microsoft_account, Async, Value, PayloadValue)                                      \
  X(check_username, Async, Value, PayloadValue)                                               \
  X(device_confirm, Async, Value, PayloadOptText)                                             \
  X(device_list, Async, Value, StoreArg, ConnexionArg, PayloadOptValue)                       \
  X(device_revoke, Async, Value, StoreArg, ConnexionArg, PayloadOptText)                      \
  X(get_rate_limit_info, Sync, Value)                                                         \
  X(get_user_microsoft_data, Async, Result, StoreArg, SessionArg)                             \
  X(link_existing_account, Async, Value, AppArg, PayloadValue)                                \
  X(link_microsoft_account, Async, Value, AppArg, PayloadValue)                               \
  X(login_microsoft_account, Async, Value, AppArg, PayloadValue)                              \
  X(sync_microsoft_account, Sync, Value, StoreArg, SessionArg, PayloadValue)                  \
  /* presence */                                                                              \
  X(discord_get_status, Async, Value, StoreArg, ConnexionArg)                                 \
  X(discord_is_connected, Sync, Value, DiscordArg)                                            \
  X(discord_link, Async, Result, StoreArg, ConnexionArg)                                      \
  X(discord_resync, Async, Value, StoreArg, ConnexionArg)                                     \
  X(discord_set_activity, Sync, Value, DiscordArg, PayloadOptValue)                           \
  X(discord_set_connected_activity, Sync, Value, DiscordArg, PayloadOptValue)                 \
  X(discord_set_disconnected_activity, Sync, Value, DiscordArg)                               \
  X(discord_set_login_activity, Sync, Value, DiscordArg)                                      \
  X(discord_set_settings_activity, Sync, Value, DiscordArg)                                   \
  X(discord_set_update_activity, Sync, Value, DiscordArg, PayloadOptValue)                    \
  X(discord_unlink, Async, Value, StoreArg, ConnexionArg)                                     \
  X(discord_update_details, Sync, Value, DiscordArg, PayloadOptValue)                         \
  X(discord_update_state, Sync, Value, DiscordArg, PayloadOptValue)                           \
  /* updates and server ranks */                                                              \
  X(luckperms_get_rank, Async, Value, StoreArg, ConnexionArg)                                 \
  X(update_check, Async, Value, AppArg, UpdateArg)                                            \
  X(update_download, Async, Result, AppArg, UpdateArg)                                        \
  X(update_install, Async, Result, AppArg, UpdateArg)                                         \
  X(update_provider_status, Sync, Value)                                                      \
  /* diagnostics */                                                                           \
  X(perf_build_report, Sync, Value, AppArg, TracerArg, PayloadValue)                          \
  X(perf_client_error, Sync, Value, TracerArg, PayloadValue)                                  \
  X(perf_get_recent_report, Sync, Value, AppArg, TracerArg)                                   \
  X(perf_get_sessions, Sync, Value, TracerArg)                                                \
  X(perf_set_deep, Sync, Value, StoreArg, TracerArg, PayloadValue)                            \
  X(perf_submit_report, Async, Value, AppArg, StoreArg, TracerArg)                            \
  X(system_get_cpu_usage, Async, Value)                                                       \
  X(system_get_info, Sync, Value)                                                             \
  X(system_get_theme, Sync, Text, WebViewWindowArg)
// clang-format on

// One slot per body, named after its command. Empty slots answer "not available".
struct CommandBodies {
#define APP_BODY_SLOT(name, mode, reply, ...) \
  BodyFor<CommandMode::mode, ReplyKind::reply __VA_OPT__(, ) __VA_ARGS__> name;
  APP_COMMAND_LIST(APP_BODY_SLOT)
#undef APP_BODY_SLOT
};

// The bodies this build provides: every db_ command. The other slots are empty until their subsystems fill
// them.
CommandBodies standard_command_bodies();

}  // namespace app
