#pragma once
// Small commands through which the page tests the bridge, learns about the launcher, keeps preferences, opens
// links, shows desktop notifications, asks for a restart and reads the front-end address. All run on the
// user-interface thread and always resolve: failures are part of the reply.
//
//     app::AppCommandDeps deps;            // services of other parts, each with a working default
//     deps.front_access_expiry = [] { return backend::front_access_expiry(); };
//     app::add_app_bodies(bodies, std::move(deps));

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "platform/shell/notifications.hpp"
#include "src/dispatch/commands/app.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

// The fixed text by which the native side names itself in bridge_ping replies (10 characters, never changed).
inline constexpr std::string_view kBridgeSource = "corv-shell";

struct AppCommandDeps {
  // Hands an address to the system's default handler; empty: platform::shell::open_uri (GIO, no shell).
  std::function<std::expected<void, std::string>(std::string_view)> open_uri;
  // Desktop notifications (the program's); null: notifications are dropped.
  std::shared_ptr<platform::shell::Notifier> notifier;
  // The front access expiry, milliseconds since the Unix epoch (0: not granted); empty: always 0.
  std::function<std::int64_t()> front_access_expiry;
  // The front-end address chosen at start-up; empty: the one kept in ResilienceState.
  std::function<std::string(ResilienceState&)> front_end_address;
  // Source of the current time; null: the system clock.
  const core::Clock* clock = nullptr;
};

core::json::OrderedJson bridge_ping(const std::optional<core::json::Json>& payload);
core::json::Json send_message(AppHandle& app, const std::optional<core::json::Json>& payload);
core::json::Json get_preference(StoreState& store, const std::optional<core::json::Json>& payload);
core::json::Json set_preference(StoreState& store, const std::optional<core::json::Json>& payload);
std::string app_get_version(AppHandle& app);
std::vector<std::string> app_get_capabilities();
std::string get_external_url(ResilienceState& state, const AppCommandDeps& deps);
core::json::Json app_open_external(const std::optional<std::string>& payload, const AppCommandDeps& deps);
// A null notifier drops the notification.
core::json::Json notify(AppHandle& app, const std::optional<core::json::Json>& payload,
                        platform::shell::Notifier* notifier);

// Fills the nine bodies above; `deps` is completed with the defaults and shared by the bodies.
void add_app_bodies(AppBodies& bodies, AppCommandDeps deps = {});

}  // namespace app
