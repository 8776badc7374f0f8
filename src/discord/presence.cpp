/*
 * Turns the page's commands into Discord activities and keeps the connection that carries them. A
 * command builds its activity from simple_activity, then show sends it through
 * apply_discord_activity, which connects first when needed, and remembers its two lines. Those
 * remembered lines let a later command replace one line and keep the other. The connected flag
 * decides whether a send must connect first, and a failed send clears it.
 */
#include "src/discord/presence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/text/utf8.hpp"
#include "src/shell/config.hpp"

namespace app {

// The remembered lines start as the default presence, so a line update that comes before any other
// command still has a sensible other line to keep.
DiscordState::DiscordState(PresenceSettings presence_settings, core::Clock& wall_clock)
    : last_activity(discord::default_presence()), settings(std::move(presence_settings)), clock(wall_clock) {}

}  // namespace app

namespace app::discord {

namespace {

using core::json::text_member;

constexpr std::string_view kLogoImage = "logo";
constexpr std::size_t kMaxButtons = 2;
constexpr std::size_t kMaxLabelChars = 32;
constexpr std::size_t kMaxUrlBytes = 512;

// Returns a reference, either into `payload` or to a static empty object, so the caller must keep
// `payload` alive while using it. Null, arrays and texts count as empty too.
const Json& members_of(const std::optional<Json>& payload) {
  static const Json empty = Json::object();
  return payload && payload->is_object() ? *payload : empty;
}


// Now in milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
std::int64_t now_ms(const DiscordState& state) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(state.clock.wall_now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : since_epoch.count();
}

// An integer in the signed 64-bit range; 0 for anything else (a fraction, a larger integer, another type).
std::int64_t integer_or_zero(const Json* value) {
  if (value == nullptr) return 0;
  // The JSON library also reports unsigned values as integers, so they are kept out here and
  // range-checked below. There 2^63 is one too large for the signed type and gives 0 instead of
  // wrapping to a negative number.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  return 0;
}

// A number taken to the nearest integer (halves away from zero), limited to the signed 64-bit range.
std::int64_t rounded_progress(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Halves move away from zero: 42.5 gives 43 and -2.5 gives -3. NaN and out-of-range values are
  // handled before the cast, because converting them to an integer is undefined behaviour.
  const double rounded = std::round(value.get<double>());
  if (std::isnan(rounded)) return 0;
  // 2^63 is the first double beyond the range; -2^63 is its smallest value.
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
    // once: "é" is the two bytes C3 A9 and counts as 1.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The activity every command but discord_set_activity starts from: the two lines, started now.
Activity simple_activity(const DiscordState& state, std::string details, std::string state_line) {
  Activity activity;
  activity.details = std::move(details);
  activity.state = std::move(state_line);
  // Always set, which discord_set_activity relies on when it reads the value back as the current
  // time.
  activity.start_ms = now_ms(state);
  activity.large_image = kLogoImage;
  activity.large_text = shell::kProductName;
  return activity;
}

Json success() { return Json{{"success", true}}; }

// Sends the activity, remembers its two lines and answers success, whatever happened.
Json show(DiscordState& state, const Activity& activity) {
  apply_discord_activity(state, activity);
  // Done even when nothing could be sent, so a later line update builds on what the page last
  // asked for, not on what Discord last received.
  remember_last_activity(state, activity.details, activity.state);
  return success();
}

}  // namespace

LastActivity default_presence() { return LastActivity{std::string(shell::kProductName), "En ligne"}; }

bool connect_discord_ipc(DiscordState& state) {
  // Held until the function returns, so two threads cannot both find the flag false and connect at
  // once. `client` is taken second, the order release_presence also follows.
  auto connected = core::lock_or_recover(state.connected);
  if (*connected) return true;
  auto client = core::lock_or_recover(state.client);
  if (!client->has_value()) {
    auto connector = state.settings.connector ? state.settings.connector : platform::discord::system_ipc_connector();
    auto made = DiscordIpcClient::create(state.settings.presence_id, std::move(connector), state.settings.io_timeout);
    if (!made) return false;
    client->emplace(std::move(*made));
  }
  // On failure the client object stays and the flag stays false, so the next call tries again with
  // the same client instead of creating another.
  if (!(*client)->connect()) return false;
  *connected = true;
  return true;
}

void apply_discord_activity(DiscordState& state, const Activity& activity) {
  if (!connect_discord_ipc(state)) return;
  bool failed = false;
  {
    auto client = core::lock_or_recover(state.client);
    if (client->has_value()) failed = !(*client)->set_activity(activity).has_value();
  }
  // Taken only after the block above has released `client`. Locking `connected` while still
  // holding `client` would reverse the order used when connecting and could deadlock.
  if (failed) *core::lock_or_recover(state.connected) = false;
}

void remember_last_activity(DiscordState& state, std::string details, std::string state_line) {
  auto last = core::lock_or_recover(state.last_activity);
  last->details = std::move(details);
  last->state = std::move(state_line);
}

void release_presence(DiscordState& state) {
  auto connected = core::lock_or_recover(state.connected);
  if (*connected) {
    auto client = core::lock_or_recover(state.client);
    if (client->has_value()) {
      (void)(*client)->clear_activity();
      (void)(*client)->close();
    }
  }
  *connected = false;
}

std::optional<ActivityButton> read_activity_button(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto label = text_member(element, "label");
  auto url = text_member(element, "url");
  if (!label || !url) return std::nullopt;
  ActivityButton button{std::string(core::text::trim_white_space(*label)),
                        std::string(core::text::trim_white_space(*url))};
  // Limits apply after trimming. The label is measured in characters, so 32 accented letters pass
  // even though they take 64 bytes, while the URL is measured in bytes.
  if (button.label.empty() || scalar_count(button.label) > kMaxLabelChars) return std::nullopt;
  if (!button.url.starts_with("https://") || button.url.size() > kMaxUrlBytes) return std::nullopt;
  return button;
}

Json discord_set_activity(DiscordState& state, const std::optional<Json>& payload) {
  const Json& p = members_of(payload);
  Activity activity = simple_activity(state, text_member(p, "details").value_or(std::string(shell::kProductName)),
                                      text_member(p, "state").value_or("En ligne"));
  const std::int64_t now = *activity.start_ms;
  std::int64_t run_start = now;
  {
    auto start = core::lock_or_recover(state.presence_start);
    if (!start->has_value()) *start = now;
    run_start = **start;
  }
  const std::int64_t asked = integer_or_zero(core::json::member(p, "startTimestamp"));
  // The page's start time counts only when it is positive and not in the future. With now 1000 and
  // a run start of 400, asking for 700 gives 700, while 0 or 1500 gives 400. The minimum covers a
  // clock set back since the first call: now 300 gives 300.
  activity.start_ms = (asked >= 1 && asked <= now) ? asked : std::min(now, run_start);

  if (const Json* buttons = core::json::array_member(p, "buttons")) {
    for (const auto& element : *buttons) {
      // Only accepted buttons count towards the limit, so a rejected element does not use up a
      // place: one bad entry followed by two good ones still yields two buttons.
      if (activity.buttons.size() == kMaxButtons) break;
      if (auto button = read_activity_button(element)) activity.buttons.push_back(std::move(*button));
    }
  }
  return show(state, activity);
}

Json discord_update_state(DiscordState& state, const std::optional<Json>& payload) {
  // The line is copied and the lock released at the end of this statement, before show takes the
  // same lock to store the new pair.
  std::string details = core::lock_or_recover(state.last_activity)->details;
  std::string line = text_member(members_of(payload), "newState").value_or("");
  return show(state, simple_activity(state, std::move(details), std::move(line)));
}

Json discord_update_details(DiscordState& state, const std::optional<Json>& payload) {
  std::string line = core::lock_or_recover(state.last_activity)->state;
  std::string details = text_member(members_of(payload), "newDetails").value_or("");
  return show(state, simple_activity(state, std::move(details), std::move(line)));
}

Json discord_set_login_activity(DiscordState& state) {
  return show(state, simple_activity(state, "Connexion en cours", "Authentification..."));
}

Json discord_set_update_activity(DiscordState& state, const std::optional<Json>& payload) {
  const Json& p = members_of(payload);
  std::string line = "Telechargement...";
  // A progress that is missing or not a number, such as the text "42", keeps the general line; the
  // number 42.5 shows as "43% effectue".
  if (const Json* progress = core::json::member(p, "progress"); progress && progress->is_number()) {
    line = std::to_string(rounded_progress(*progress)) + "% effectue";
  }
  return show(state, simple_activity(state, "Mise a jour en cours", std::move(line)));
}

Json discord_set_settings_activity(DiscordState& state) {
  return show(state, simple_activity(state, std::string(shell::kProductName), "Parametres"));
}

Json discord_set_connected_activity(DiscordState& state, const std::optional<Json>& payload) {
  const auto server = text_member(members_of(payload), "serverName");
  // An empty server name is treated like a missing one, so the line never ends in a dangling
  // "Connecte a ".
  Activity activity =
      simple_activity(state, server && !server->empty() ? "Connecte a " + *server : std::string("Connecte"), "En jeu");
  activity.small_image = std::string(kLogoImage);
  activity.small_text = "Connecte";
  activity.buttons.push_back(ActivityButton{"Rejoindre le serveur", state.settings.invite_link});
  return show(state, activity);
}

Json discord_set_disconnected_activity(DiscordState& state) {
  return show(state, simple_activity(state, "Deconnecte", "Hors ligne"));
}

Json discord_is_connected(DiscordState& state) {
  // Reports the flag without contacting Discord, so a Discord client that has closed still reads
  // as connected until a send fails.
  const bool connected = *core::lock_or_recover(state.connected);
  return Json{{"success", true}, {"isConnected", connected}};
}

}  // namespace app::discord
