/*
 * Unpacks the native archives inside a progress step and starts the asset copy for legacy
 * versions. extract_natives_step picks the archives, derives the target folder and runs the
 * extraction on the blocking pool, gathering each result in one variable that decides how the step
 * ends. copy_legacy_assets also uses the blocking pool but opens no step; uses_legacy_assets tells
 * the caller whether to call it.
 */
#include "mc-launcher/prepare/natives.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include "mc-launcher/minecraft/assets.hpp"
#include "mc-launcher/minecraft/libraries.hpp"
#include "mc-launcher/minecraft/maven.hpp"
#include "mc-launcher/util/archive_tasks.hpp"

namespace mcl {

std::vector<std::string> collect_native_paths(const std::vector<BundleFile>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) {
    if (file.label == "Native") out.push_back(file.path);
  }
  return out;
}

std::optional<std::string> natives_folder(std::string_view root, std::string_view version_id) {
  // Only the part below the root is checked, since the root itself may be absolute. The id "1.8.9"
  // gives "versions/1.8.9/natives", and the root is put in front once the check has passed.
  const std::string relative = "versions/" + std::string(version_id) + "/natives";
  if (!is_contained_relative_path(relative)) return std::nullopt;
  return to_forward_slashes(std::string(root) + "/" + relative);
}

core::Task<std::expected<bool, LauncherError>> extract_natives_step(EventSender events,
                                                                    const std::vector<BundleFile>& libraries,
                                                                    std::string root, std::string version_id) {
  std::string step = emit_step_start(events, "Extraction natives", "extract");
  // False is a success that extracted nothing; it stands when the list has no native archive, and
  // no folder is then derived.
  std::expected<bool, LauncherError> outcome = false;
  std::vector<std::string> archives = collect_native_paths(libraries);
  if (!archives.empty()) {
    const auto folder = natives_folder(root, version_id);
    if (!folder) {
      outcome = std::unexpected(LauncherError::invalid_option("invalid version id: " + version_id));
    } else {
      std::vector<std::filesystem::path> jars(archives.begin(), archives.end());
      // The job owns its folder and its jar list, so the pool thread does not touch this
      // coroutine's locals.
      auto extract = [dir = std::filesystem::path(*folder), jars = std::move(jars)]() {
        return extract_native_jars(dir, jars);
      };
      std::expected<void, LauncherError> done{};
      // An exception from the job becomes an ordinary error here; if it escaped, the step opened
      // above would never be ended.
      try {
        done = co_await core::run_blocking(std::move(extract));
      } catch (const std::exception& e) {
        done = std::unexpected(LauncherError::process(e.what()));
      } catch (...) {
        done = std::unexpected(LauncherError::process("background task failed"));
      }
      if (done) {
        outcome = true;
      } else {
        outcome = std::unexpected(done.error());
      }
    }
  }
  // The paths above meet here, so the step is closed exactly once.
  if (outcome) {
    emit_step_end(events, std::move(step));
  } else {
    emit_step_end(events, std::move(step), "error", std::nullopt, outcome.error().display());
  }
  co_return outcome;
}

bool uses_legacy_assets(const Json& version_json) {
  const std::string* assets = meta::string_member(version_json, "assets");
  // The null test comes first: a document without a textual "assets" member is simply not legacy.
  return assets && (*assets == "legacy" || *assets == "pre-1.6");
}

core::Task<std::expected<void, LauncherError>> copy_legacy_assets(const FetchContext& context,
                                                                  const Json& version_json) {
  // The job holds references, so the context and the version JSON must stay alive and unchanged
  // until it ends. Its result is returned as it is, and only a thrown std::exception is converted
  // to an error.
  auto copy = [&context, &version_json] { return read_asset_index_file(context, version_json); };
  try {
    co_return co_await core::run_blocking(std::move(copy));
  } catch (const std::exception& e) {
    co_return std::unexpected(LauncherError::process(e.what()));
  }
}

}  // namespace mcl
