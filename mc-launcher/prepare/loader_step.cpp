#include "mc-launcher/prepare/loader_step.hpp"

#include <utility>

namespace mcl {

core::Task<std::expected<Json, LauncherError>> run_loader_install(const LoaderOptions& options, std::string version_id,
                                                                  std::string java_executable) {
  // What every installer receives besides the options: the version's client jar and JSON under the data
  // folder (never under the loader folder), and the Java executable it runs install processors with.
  const std::string client_jar_path = options.data_dir + "/versions/" + version_id + "/" + version_id + ".jar";
  const std::string version_json_path = options.data_dir + "/versions/" + version_id + "/" + version_id + ".json";
  (void)client_jar_path;
  (void)version_json_path;
  (void)java_executable;

  const auto name = loader_kind_name(options.loader_kind);
  if (!name) {
    co_return std::unexpected(LauncherError::loader("unsupported loader kind: " + std::to_string(options.loader_kind)));
  }
  co_return std::unexpected(LauncherError::loader("loader installation not available yet: " + std::string(*name)));
}

core::Task<std::expected<std::optional<Json>, LauncherError>> run_loader_step(
    const LaunchOptions& options, EventSender events, core::CancellationToken cancel, std::string version_id,
    std::string java_executable, const TargetPlatform& platform) {
  std::optional<Json> profile;
  if (options.install_loader) {
    auto loader = resolve_loader_options(options, events, cancel, platform);
    if (!loader) co_return std::unexpected(loader.error());
    std::string step = emit_step_start(events, "Install loader", "loader");
    auto installed = co_await run_loader_install(*loader, std::move(version_id), std::move(java_executable));
    if (!installed) {
      emit_step_end(events, std::move(step), "error", std::nullopt, installed.error().display());
      co_return std::unexpected(installed.error());
    }
    tag_libraries_with_loader(*installed, loader->loader_dir);
    emit_step_end(events, std::move(step));
    profile = std::move(*installed);
  }
  if (cancel.is_cancelled()) co_return std::unexpected(LauncherError::aborted());
  co_return profile;
}

}  // namespace mcl
