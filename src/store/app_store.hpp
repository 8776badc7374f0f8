#pragma once
// The store held in memory for the whole run and mirrored to its file ("ambervale.json" in the application
// data folder), with its load-time repair rules and its atomic save.
//
// The application keeps one AppStore behind one lock:
//     core::Guarded<app::store::AppStore> shared{app::store::store_load(dir / "ambervale.json", protector)};
//     { auto store = core::lock_or_recover(shared); app::store::set_config_value(*store, "k", "v", {}); }
// Every change is saved before the operation returns, while the lock is held.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/lock/lock.hpp"
#include "core/runtime/clock.hpp"
#include "platform/protect/protect.hpp"
#include "src/store/store_data.hpp"

namespace app::store {

inline constexpr std::string_view kStoreFileName = "ambervale.json";

struct AppStore {
  std::filesystem::path path;  // the store file, fixed for the run
  StoreData data;
  // Seals account tokens and auth data values for the current user.
  std::shared_ptr<const platform::DataProtector> protector;
  // Source of the records' timestamps; null means the system clock.
  const core::Clock* clock = nullptr;
  // Set for the whole run when a store file that could not be read could not be kept aside either: the file
  // is then never replaced, so nothing of it is lost. Changes stay in memory.
  bool saves_disabled = false;
};

// Reads the store file once, at start-up. Never fails:
//  - no file: the default document, nothing logged or written;
//  - empty or blank file: an error line, the default document, the file left until the first save;
//  - a file that cannot be read, is not UTF-8 or does not parse: an error line, the file renamed to
//    "ambervale.json.corrupt" (replacing an older one), the default document; when that rename fails too, an
//    error line and `saves_disabled` for the run;
// then the legacy plain-text secrets are removed from `appConfig` (an info line and a save when any was there).
AppStore store_load(std::filesystem::path path, std::shared_ptr<const platform::DataProtector> protector,
                    const core::Clock* clock = nullptr);

// Writes the whole document: "ambervale.json.tmp" beside the file (mode 0600, flushed to disk), then renamed
// over the file; missing folders are created with mode 0700. Failures are logged, never reported: the file
// then keeps its previous complete content and the change stays in memory.
void store_save(const AppStore& store);

// The legacy configuration keys that held secrets in plain text, in this order.
inline constexpr std::string_view kLegacyConfigSecrets[] = {"launcher_token", "launcher_token_expires_at"};

// Removes the legacy keys from `appConfig`; returns those that were present, in table order.
std::vector<std::string> purge_legacy_config_secrets(StoreData& data);

// "ambervale.json" -> "ambervale.json.tmp" / "ambervale.json.corrupt".
std::filesystem::path store_temporary_path(const std::filesystem::path& store_path);
std::filesystem::path store_backup_path(const std::filesystem::path& store_path);

// The clock a store's operations read the time from.
const core::Clock& store_clock(const AppStore& store);

}  // namespace app::store

template <>
struct core::LockTypeName<app::store::AppStore> {
  static std::string_view value() { return "vexil_client_lib::store::AppStore"; }
};
