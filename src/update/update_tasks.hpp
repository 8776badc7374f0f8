#pragma once
// The two update tasks the program runs on its own.
//
// The start-up task checks once, with 8 s to get an answer, and when an update is there downloads it (no limit
// but the transfer's own) and installs it without asking; unless the install started the program again, it
// then marks the start-up gate's update step done. The hourly task checks every hour, 3,600 s after the end of
// the previous check, and never downloads: the page hears of an update through the check's events.
// Both end when `token` (their module's shutdown) is cancelled.

#include <chrono>
#include <memory>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "src/dispatch/handles.hpp"
#include "src/splash/splash.hpp"
#include "src/update/updates.hpp"

namespace app::update {

inline constexpr std::chrono::milliseconds kStartupCheckDeadline{std::chrono::seconds(8)};
inline constexpr std::chrono::milliseconds kHourlyPause{std::chrono::seconds(3600)};

core::Task<void> startup_update_task(std::shared_ptr<AppHandle> app, std::shared_ptr<UpdateState> state,
                                     std::shared_ptr<SplashState> gate, std::shared_ptr<const UpdaterConfig> config,
                                     core::Clock& clock, std::chrono::milliseconds deadline,
                                     core::CancellationToken token);

core::Task<void> hourly_update_check(std::shared_ptr<AppHandle> app, std::shared_ptr<UpdateState> state,
                                     std::shared_ptr<const UpdaterConfig> config, core::Clock& clock,
                                     std::chrono::milliseconds pause,
                                     core::CancellationToken token);

}  // namespace app::update
