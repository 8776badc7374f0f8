/*
 * Installs the configured mod loader, if there is one, and hands its profile on to the later
 * steps. run_loader_step resolves the options, opens the progress step and calls
 * run_loader_install, which builds the install context and awaits the dispatcher. Both outcomes of
 * the installation close the step, and the libraries are tagged before the profile is moved into
 * the result.
 */
#include "mc-launcher/prepare/loader_step.hpp"

#include <utility>

#include "mc-launcher/loaders/dispatch.hpp"

namespace mcl {

core::Task<std::expected<Json, LauncherError>> run_loader_install(const LoaderOptions& options, std::string version_id,
                                                                  std::string java_executable,
                                                                  const LoaderServices& services,
                                                                  const TargetPlatform& platform) {
  // Folder and file stem in one: data folder "/data" and id "1.20.1" give
  // "/data/versions/1.20.1/1.20.1", to which ".jar" and ".json" are appended below.
  const std::string version_dir = options.data_dir + "/versions/" + version_id + "/" + version_id;
  LoaderContext context = new_loader_context(
      options.loader_dir, version_id, options.loader_version, java_executable, version_dir + ".jar",
      version_dir + ".json", options.event_sender, options.cancel_token, options.concurrency,
      static_cast<LoaderKind>(options.loader_kind));
  // Set before the dispatch, as the installers read the context. The context lives in this
  // coroutine's frame, hence the co_await instead of returning the task itself.
  context.platform = platform;
  co_return co_await dispatch_loader_install(context, services);
}

core::Task<std::expected<std::optional<Json>, LauncherError>> run_loader_step(
    const LaunchOptions& options, EventSender events, core::CancellationToken cancel, std::string version_id,
    std::string java_executable, const TargetPlatform& platform, const LoaderServices& services) {
  std::optional<Json> profile;
  if (options.install_loader) {
    auto loader = resolve_loader_options(options, events, cancel, platform);
    // No step is open yet, so the error can be returned without closing one.
    if (!loader) co_return std::unexpected(loader.error());
    std::string step = emit_step_start(events, "Install loader", "loader");
    auto installed =
        co_await run_loader_install(*loader, std::move(version_id), std::move(java_executable), services, platform);
    if (!installed) {
      emit_step_end(events, std::move(step), "error", std::nullopt, installed.error().display());
      co_return std::unexpected(installed.error());
    }
    tag_libraries_with_loader(*installed, loader->loader_dir);
    emit_step_end(events, std::move(step));
    profile = std::move(*installed);
  }
  // A cancellation that arrived during a successful installation discards the profile here.
  if (cancel.is_cancelled()) co_return std::unexpected(LauncherError::aborted());
  co_return profile;
}

}  // namespace mcl
