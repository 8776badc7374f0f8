#pragma once
// Two safeguards around the remote front end: the start-up watchdog, which shows the local offline page when
// the front end has not reported ready in time, and the purge of the web view's stored data after every change
// of the application version.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "src/dispatch/handles.hpp"
#include "src/splash/splash.hpp"

namespace app {

// The front-end address chosen at start-up; set once, never changed. Managed for the `state` argument of
// get_external_url.
struct ResilienceState {
  std::string frontend_url;
};

namespace resilience {

inline constexpr std::chrono::milliseconds kWatchdogDelay{15000};
inline constexpr std::string_view kLastCacheClearKey = "last_cache_clear_version";
inline constexpr std::string_view kLastCacheClearDescription = "Version du dernier nettoyage du cache webview";
// How long the purge waits for the web view to report the clearing done.
inline constexpr std::chrono::seconds kPurgeWaitLimit{120};

// After `delay`: when the page has not reported ready, logs
// "frontend non charge apres <ms>ms -> page hors-ligne", loads the offline page into the main window and
// reveals it through the start-up gate (which does nothing in a "--hidden" start).
core::Task<void> startup_watchdog_task(std::shared_ptr<AppHandle> app, std::shared_ptr<SplashState> gate,
                                       core::Clock& clock, std::chrono::milliseconds delay = kWatchdogDelay);

// Once per application version: clears all browsing data of `window`'s web view and records the version in
// the store ("last_cache_clear_version"), also when the clearing failed. With `renavigate`, the window then
// goes to the address of `resilience` (or to the offline page when that is not a valid address).
// Meant for a thread of its own (it waits for the web view); called on the UI thread it does not wait and
// finishes when the web view reports back. `done`, when given, runs once everything is finished (the version
// recorded), whichever way, and also when there was nothing to purge.
void purge_webview_cache_on_upgrade(AppHandle& app, StoreState& store, const ResilienceState& resilience,
                                    std::shared_ptr<Window> window, bool renavigate,
                                    std::function<void()> done = {});

}  // namespace resilience
}  // namespace app
