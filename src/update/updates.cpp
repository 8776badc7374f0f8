/*
 * Runs the check, the download and the install of an update as coroutines that hand a record and
 * its package on through two slots of the shared state. A check that finds an update fills the
 * pending slot; a download takes the record out and puts it back, with the package beside it on
 * success; an install empties both slots and then asks for a restart. Failures go to the page as
 * an error event and to the caller as a typed outcome, except that an empty slot or an abandoned
 * operation sends no event. The command bodies at the end turn those outcomes into JSON replies.
 */
#include "src/update/updates.hpp"

#include <cstdint>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

namespace app::update {

namespace {

using core::json::Json;
using core::json::OrderedJson;

Json success_reply() { return Json{{"success", true}}; }
Json failure_reply(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

// Sends an update event; a failure to send changes nothing.
void emit(AppHandle& app, std::string_view event, const OrderedJson& payload) { (void)app.emit(event, payload); }

void emit_error(AppHandle& app, const std::string& message) {
  OrderedJson payload = OrderedJson::object();
  payload["message"] = message;
  emit(app, "update-error", payload);
}

// Describes a found update only, hence the fixed `available`. Missing notes are sent as an
// explicit null, so the key is there either way.
OrderedJson details_of(const UpdateRecord& record) {
  OrderedJson details = OrderedJson::object();
  details["available"] = true;
  details["version"] = record.version;
  details["currentVersion"] = record.current_version;
  details["notes"] = record.notes ? OrderedJson(*record.notes) : OrderedJson(nullptr);
  return details;
}

// Whether the caller has given this operation up (a deadline it lost to, the program's shutdown): what it
// finds out afterwards is not told to the page.
bool abandoned(const asio::cancellation_state& state, const core::CancellationToken& token) {
  return token.is_cancelled() || state.cancelled() != asio::cancellation_type::none;
}

// Puts a record back in `pending_update`, in place of whatever a check stored meanwhile.
void put_back(UpdateState& state, UpdateRecord record) {
  *core::lock_or_recover(state.pending_update) = std::move(record);
}

}  // namespace

// The page hears "checking" first, then one of error, not available or available; an abandoned
// check sends nothing after the first event.
core::Task<CheckOutcome> check_for_update(AppHandle& app, UpdateState& state, const UpdaterConfig& config,
                                          core::CancellationToken token) {
  emit(app, "update-checking-for-update", OrderedJson::object());
  auto updater = SelfUpdater::build(config, app.version());
  if (!updater) {
    emit_error(app, updater.error().message);
    co_return std::unexpected(std::move(updater.error()));
  }
  auto found = co_await updater->check(token);
  // A lost deadline reaches this coroutine through asio's cancellation while `token` stays
  // untouched, so both have to be looked at.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // Tested before the result is read: an update found too late is neither announced nor stored,
  // and a failure caused by the cancellation is not shown as an error.
  if (abandoned(cancellation, token)) {
    co_return std::unexpected(UpdateError{UpdateError::Kind::Abandoned, "update check abandoned"});
  }
  if (!found) {
    emit_error(app, found.error().message);
    co_return std::unexpected(std::move(found.error()));
  }
  if (!*found) {
    emit(app, "update-update-not-available", OrderedJson::object());
    co_return std::nullopt;
  }
  emit(app, "update-update-available", details_of(**found));
  *core::lock_or_recover(state.pending_update) = **found;
  // Moved only here, since the event and the slot above are both filled from the same record.
  co_return std::move(*found);
}

core::Task<StepOutcome> download_update(AppHandle& app, UpdateState& state, const UpdaterConfig& config,
                                        core::CancellationToken token) {
  // The lock lasts to the end of the statement, so reading and emptying the slot are one step and
  // two downloads cannot both get the record. From here on, each failure path has to put it back,
  // or a retry would need a new check.
  std::optional<UpdateRecord> record = std::exchange(*core::lock_or_recover(state.pending_update), std::nullopt);
  if (!record) {
    co_return std::unexpected(UpdateError{UpdateError::Kind::NoPendingUpdate, std::string(kNoPendingUpdate)});
  }

  auto updater = SelfUpdater::build(config, app.version());
  if (!updater) {
    put_back(state, std::move(*record));
    emit_error(app, updater.error().message);
    co_return std::unexpected(std::move(updater.error()));
  }

  // One progress event per received piece; the counter belongs to this download.
  std::uint64_t transferred = 0;
  // Captures by reference are sound because this coroutine stays suspended, with its frame alive,
  // while the download runs. With 512 of 2048 bytes received, `percent` is 25.0; an unknown or
  // zero total gives 0.0 instead of a division by zero, and only the unknown one is sent as null.
  SelfUpdater::ChunkCallback on_chunk = [&app, &transferred](std::size_t length, std::optional<std::uint64_t> total) {
    transferred += length;
    OrderedJson progress = OrderedJson::object();
    progress["percent"] = total && *total != 0
                              ? static_cast<double>(transferred) / static_cast<double>(*total) * 100.0
                              : 0.0;
    progress["transferred"] = transferred;
    progress["total"] = total ? OrderedJson(*total) : OrderedJson(nullptr);
    emit(app, "update-download-progress", progress);
  };
  auto package = co_await updater->download(*record, std::move(on_chunk), token);
  if (!package) {
    put_back(state, std::move(*record));
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    // The record is already back in its slot, so an abandoned download can be started again; it
    // differs from a failed one only in sending no event.
    if (abandoned(cancellation, token)) co_return std::unexpected(std::move(package.error()));
    emit_error(app, package.error().message);
    co_return std::unexpected(std::move(package.error()));
  }
  *core::lock_or_recover(state.downloaded_bytes) = std::move(*package);
  // An install needs both slots filled, so the record returns once the package is stored and
  // before the page is told.
  put_back(state, std::move(*record));
  emit(app, "update-update-downloaded", OrderedJson::object());
  co_return StepOutcome{};
}

core::Task<StepOutcome> install_update(AppHandle& app, UpdateState& state, const UpdaterConfig& config) {
  std::optional<UpdateRecord> record = std::exchange(*core::lock_or_recover(state.pending_update), std::nullopt);
  // Both slots are emptied before either is tested. An install asked for right after a check, with
  // no download, is refused and also uses up the record: the next download then answers
  // kNoPendingUpdate until another check finds the update.
  std::optional<std::string> package = std::exchange(*core::lock_or_recover(state.downloaded_bytes), std::nullopt);
  if (!record || !package) {
    co_return std::unexpected(UpdateError{UpdateError::Kind::NotDownloaded, std::string(kDownloadRequired)});
  }

  auto updater = SelfUpdater::build(config, app.version());
  if (!updater) {
    emit_error(app, updater.error().message);
    co_return std::unexpected(std::move(updater.error()));
  }
  // Writing and flushing a whole program is blocking work.
  auto install = [updater = std::move(*updater), record = std::move(*record), package = std::move(*package)] {
    return updater.install(record, package);
  };
  // The closure owns the updater, the record and the package, so the blocking work holds no lock
  // and needs nothing from the state. A failure puts nothing back: trying again means a new check
  // and a new download.
  auto installed = co_await core::run_blocking(std::move(install));
  if (!installed) {
    emit_error(app, installed.error().message);
    co_return std::unexpected(std::move(installed.error()));
  }
  // Reached only once the install has succeeded; after a failure the running program carries on.
  app.restart();
  co_return StepOutcome{};
}

// The outcome has two layers: the first test separates failure from an answer, the second an
// answer of "none" from a record. Finding no update is therefore still a success.
Json check_reply(const CheckOutcome& outcome) {
  if (!outcome) return failure_reply(outcome.error().message);
  if (!*outcome) return Json{{"success", true}, {"data", Json{{"available", false}}}};
  return Json{{"success", true}, {"data", Json(details_of(**outcome))}};
}

Json step_reply(const StepOutcome& outcome) {
  return outcome ? success_reply() : failure_reply(outcome.error().message);
}

core::Task<Json> update_check(AppHandle& app, UpdateState& state, const UpdaterConfig& config,
                              core::CancellationToken token) {
  const CheckOutcome outcome = co_await check_for_update(app, state, config, std::move(token));
  co_return check_reply(outcome);
}

core::Task<Json> update_download(AppHandle& app, UpdateState& state, const UpdaterConfig& config,
                                 core::CancellationToken token) {
  const StepOutcome outcome = co_await download_update(app, state, config, std::move(token));
  co_return step_reply(outcome);
}

core::Task<Json> update_install(AppHandle& app, UpdateState& state, const UpdaterConfig& config) {
  const StepOutcome outcome = co_await install_update(app, state, config);
  co_return step_reply(outcome);
}

// Fixed literals: neither the updater's settings nor the state is consulted.
Json update_provider_status() {
  return Json{{"success", true},
              {"data", Json{{"provider", "github"}, {"configured", true}, {"productName", "AmbervaleMC"}}}};
}

}  // namespace app::update
