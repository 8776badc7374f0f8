/*
 * Loads the store at start and shares its ownership with the app's managed states. start must run
 * before state(), which dereferences the pointer; flush() may come earlier and then returns at
 * once.
 */
#include "src/db/store_module.hpp"

#include <filesystem>
#include <utility>

#include "core/check/check.hpp"
#include "platform/protect/protect.hpp"
#include "src/db/db_bodies.hpp"
#include "src/store/app_store.hpp"

namespace app {

StoreModule::StoreModule() : Module("store") {}

std::expected<void, std::string> StoreModule::start(Setup& setup) {
  const std::filesystem::path path =
      setup.data_dir ? *setup.data_dir / store::kStoreFileName : std::filesystem::path(store::kStoreFileName);
  // The protector is made first because store_load takes ownership of it; with no data folder it
  // works from the current one.
  auto protector = platform::make_user_data_protector({.data_dir = setup.data_dir.value_or(std::filesystem::path("."))});
  state_ = std::make_shared<StoreState>(store::store_load(path, std::move(protector)));
  setup.app->states().manage(state_);
  return {};
}

StoreState& StoreModule::state() {
  CORV_DCHECK(state_ != nullptr);
  return *state_;
}

// Null until start has run, and not checked here as it is in state().
const std::shared_ptr<StoreState>& StoreModule::shared_state() { return state_; }

void StoreModule::flush() {
  if (!state_) return;
  // A save holds the lock until its file is in place: taking it waits for the last one.
  const auto held = core::lock_or_recover(*state_);
}

void StoreModule::add_bodies(StoreBodies& bodies) { add_store_bodies(bodies); }

}  // namespace app
