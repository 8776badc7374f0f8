#pragma once
// The update road of the page and of the update tasks: the check with its events, the download with its
// progress, the install, and the state a found update and its package wait in between.
//
// Each operation hands back a typed outcome (the failure an UpdateError of self_updater.hpp); its command body
// writes the page's reply from it ({"success": true, ...} or {"success": false, "error": text}) and never fails as
// a call. The page also hears what happens through the update events:
//   "update-checking-for-update" {}, "update-update-available" <details>, "update-update-not-available" {},
//   "update-download-progress" {percent, transferred, total}, "update-update-downloaded" {},
//   "update-error" {message}.
// A mutex of UpdateState is held only to take, put back or replace a value, never across a wait, and never
// together with the other one.

#include <expected>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/lock/lock.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "src/dispatch/handles.hpp"
#include "src/update/self_updater.hpp"

namespace app {

// The self-update state of the run (the update_ commands' `state`), empty at start.
struct UpdateState {
  // The update found by the latest check that found one; out of the slot while a download runs.
  core::Guarded<std::optional<update::UpdateRecord>> pending_update;
  // The verified package of the latest successful download, in memory only.
  core::Guarded<std::optional<std::string>> downloaded_bytes;
};

namespace update {

inline constexpr std::string_view kNoPendingUpdate = "aucune mise a jour (check requis)";
inline constexpr std::string_view kDownloadRequired = "telechargement requis avant installation";

// The outcome of a check: the update found, none, or the failure.
using CheckOutcome = std::expected<std::optional<UpdateRecord>, UpdateError>;
// The outcome of a download or an install.
using StepOutcome = std::expected<void, UpdateError>;

// Asks the feed: the update found, also stored in `pending_update`, or none. Stores nothing before the found
// update, so a check abandoned part-way leaves no trace.
core::Task<CheckOutcome> check_for_update(AppHandle& app, UpdateState& state, const UpdaterConfig& config,
                                          core::CancellationToken token = {});

// Downloads and verifies the pending update's package and keeps it in `downloaded_bytes`. The record is out of
// `pending_update` for the whole download, so a second download meanwhile is refused.
core::Task<StepOutcome> download_update(AppHandle& app, UpdateState& state, const UpdaterConfig& config,
                                        core::CancellationToken token = {});

// Installs the downloaded package (both slots are emptied, whatever happens) and asks the application to start
// again, which runs the new program.
core::Task<StepOutcome> install_update(AppHandle& app, UpdateState& state, const UpdaterConfig& config);

// The page's replies: {"success": true, "data": <details>} for an update found, {"success": true, "data":
// {"available": false}} for none, {"success": true} for a download or an install done, {"success": false,
// "error": text} for a failure.
core::json::Json check_reply(const CheckOutcome& outcome);
core::json::Json step_reply(const StepOutcome& outcome);

// The command bodies: the operation and its reply.
core::Task<core::json::Json> update_check(AppHandle& app, UpdateState& state, const UpdaterConfig& config,
                                          core::CancellationToken token = {});
core::Task<core::json::Json> update_download(AppHandle& app, UpdateState& state, const UpdaterConfig& config,
                                             core::CancellationToken token = {});
core::Task<core::json::Json> update_install(AppHandle& app, UpdateState& state, const UpdaterConfig& config);

// The fixed description of the update provider.
core::json::Json update_provider_status();

}  // namespace update
}  // namespace app
