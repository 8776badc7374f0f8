#include "src/store/app_store.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs/fs.hpp"
#include "core/text/utf8.hpp"
#include "platform/posix/errors.hpp"
#include "src/store/detail/text.hpp"

namespace app::store {
namespace {

namespace fs = std::filesystem;

using platform::last_error;

// An unusable store file is renamed out of the way so that the first save cannot destroy it. When even that
// is refused, the store stops writing for the run.
void keep_aside(AppStore& store, std::string_view reason) {
  const fs::path backup = store_backup_path(store.path);
  spdlog::error("[store] fichier illisible ({}) : conserve en {} et store reinitialise", reason, backup.string());
  if (::rename(store.path.c_str(), backup.c_str()) != 0) {
    const std::error_code ec = last_error();
    store.saves_disabled = true;
    spdlog::error("[store] mise de cote impossible ({}) : le store ne sera pas enregistre pendant cette session",
                  ec.message());
    return;
  }
  // The copy kept aside can hold tokens, whatever mode the file had: owner-only, like the store. A link is
  // left as it is (its target is not ours to change).
  struct stat st{};
  if (::lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    ::chmod(backup.c_str(), 0600);
  }
}

}  // namespace

fs::path store_temporary_path(const fs::path& store_path) {
  fs::path p = store_path;
  p.replace_extension("json.tmp");
  return p;
}

fs::path store_backup_path(const fs::path& store_path) {
  fs::path p = store_path;
  p.replace_extension("json.corrupt");
  return p;
}

const core::Clock& store_clock(const AppStore& store) {
  return store.clock != nullptr ? *store.clock : core::real_clock();
}

std::vector<std::string> purge_legacy_config_secrets(StoreData& data) {
  std::vector<std::string> removed;
  for (const std::string_view key : kLegacyConfigSecrets) {
    const auto it = data.appConfig.find(key);
    if (it == data.appConfig.end()) continue;
    data.appConfig.erase(it);
    removed.emplace_back(key);
  }
  return removed;
}

AppStore store_load(fs::path path, std::shared_ptr<const platform::DataProtector> protector,
                    const core::Clock* clock) {
  AppStore store;
  store.path = std::move(path);
  store.protector = std::move(protector);
  store.clock = clock;
  const std::string now = timestamp_text(store_clock(store).wall_now());
  store.data = default_store_data(now);

  std::optional<std::string> unusable;  // why an existing file cannot be used
  auto content = core::fs::read_file(store.path);
  if (!content) {
    if (content.error() != std::errc::no_such_file_or_directory) unusable = content.error().message();
  } else if (const auto bad = core::text::first_invalid_utf8(*content)) {
    unusable = fmt::format("stream did not contain valid UTF-8 (byte {})", *bad);
  } else if (detail::is_blank(*content)) {
    spdlog::error("[store] fichier vide ({}) : store reinitialise", store.path.string());
  } else if (auto parsed = read_store_document(*content, now)) {
    store.data = std::move(*parsed);
  } else {
    unusable = parsed.error().message;
  }
  if (unusable) keep_aside(store, *unusable);

  const std::vector<std::string> purged = purge_legacy_config_secrets(store.data);
  if (!purged.empty()) {
    // Only the names: the values were secrets. Written as ["a", "b"].
    std::string names = "[";
    for (const std::string& key : purged) {
      if (names.size() > 1) names += ", ";
      names += '"' + key + '"';
    }
    names += ']';
    spdlog::info("[store] purge de secrets legacy en clair : {}", names);
    store_save(store);
  }
  return store;
}

void store_save(const AppStore& store) {
  if (store.saves_disabled) return;
  const fs::path folder = store.path.has_parent_path() ? store.path.parent_path() : fs::path(".");
  (void)core::fs::create_private_directories(folder);  // a failure shows as the failure to write the file

  auto bytes = write_store_document(store.data);
  if (!bytes) {
    spdlog::error("[store] serialisation impossible : {}", bytes.error());
    return;
  }

  // The new file is owner-only, and so is one that was made wider by hand: the document holds tokens.
  constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
  auto saved = core::fs::atomic_replace(store.path, *bytes, store_temporary_path(store.path), kOwnerOnly,
                                        core::fs::ExistingMode::Reset);
  if (saved) return;
  switch (saved.error().stage) {
    case core::fs::ReplaceStage::WriteTemporary:
      spdlog::error("[store] ecriture temporaire impossible : {}", saved.error().code.message());
      return;
    case core::fs::ReplaceStage::Rename:
      spdlog::error("[store] bascule atomique impossible : {}", saved.error().code.message());
      return;
    case core::fs::ReplaceStage::SyncFolder:
      // The new document is in place; only the durability of the rename is in doubt.
      return;
  }
}

}  // namespace app::store
