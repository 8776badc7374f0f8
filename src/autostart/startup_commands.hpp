#pragma once
// Start at login: the page reads the stored wish (`startAtBoot` of the user settings), changes it, and asks for
// the system registration to be brought in line with it. The store is always written first, and its lock is
// released before the registration is touched. All three commands answer {"success": true, "enabled": wish}.
//
//     app::add_startup_bodies(bodies, platform::autostart::make_xdg_autostart({...,"--hidden"}));

#include <memory>
#include <optional>

#include "core/json/json.hpp"
#include "platform/autostart/autostart.hpp"
#include "src/dispatch/commands/startup.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

// A null facility behaves as one whose every operation fails.
core::json::Json startup_sync_state(AppHandle& app, StoreState& store, platform::autostart::LoginStart* facility);
core::json::Json startup_get_enabled(StoreState& store);
core::json::Json startup_set_enabled(AppHandle& app, StoreState& store, const std::optional<core::json::Json>& payload,
                                     platform::autostart::LoginStart* facility);

void add_startup_bodies(StartupBodies& bodies, std::shared_ptr<platform::autostart::LoginStart> facility);

}  // namespace app
