#include <algorithm>
#include <asio/this_coro.hpp>
#include <exception>
#include <set>
#include <utility>

#include "mc-launcher/download/download.hpp"
#include "mc-launcher/minecraft/assets.hpp"
#include "mc-launcher/minecraft/java.hpp"
#include "mc-launcher/minecraft/libraries.hpp"
#include "mc-launcher/minecraft/maven.hpp"
#include "mc-launcher/packfiles/packfiles.hpp"
#include "mc-launcher/prepare/custom_assets.hpp"
#include "mc-launcher/prepare/download_step.hpp"
#include "mc-launcher/prepare/join.hpp"
#include "mc-launcher/prepare/loader_step.hpp"
#include "mc-launcher/prepare/natives.hpp"
#include "mc-launcher/prepare/prepare.hpp"
#include "mc-launcher/prepare/verifier.hpp"
#include "mc-launcher/prepare/version.hpp"

namespace mcl {
namespace {

using PrepareResult = std::expected<PreparedInstance, LauncherError>;

// The bundle in its order: copies of the lists the later steps still read, then the lists moved in whole.
std::vector<BundleFile> concat(std::initializer_list<const std::vector<BundleFile>*> copied,
                               std::initializer_list<std::vector<BundleFile>*> moved) {
  std::vector<BundleFile> out;
  std::size_t total = 0;
  for (const auto* part : copied) total += part->size();
  for (const auto* part : moved) total += part->size();
  out.reserve(total);
  for (const auto* part : copied) out.insert(out.end(), part->begin(), part->end());
  for (auto* part : moved) {
    out.insert(out.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
    std::vector<BundleFile>().swap(*part);  // its buffer too: thousands of moved-from entries are still memory
  }
  return out;
}

core::Task<PrepareResult> run_pipeline(const LaunchOptions& options, EventSender events, core::CancellationToken cancel,
                                       const PrepareSettings& settings) {
  const auto aborted = [] { return std::unexpected(LauncherError::aborted()); };
  // One form of the data folder for every step: a trailing '/' or '\' separators would otherwise make the
  // same file look like two (critical download failures, cache keys, the game directory).
  const std::string root = normalize_data_dir(options.root_dir);

  // The verifier needs nothing the metadata gives: the previous verify cache is read from now on, while the
  // version and the instance's files are fetched; the verification takes it.
  std::optional<BundleVerifier> verifier_slot;
  install_bundle_verifier(verifier_slot, new_bundle_verifier(root, options.instance_name, options.ignored_names),
                          options.managed_files);
  const BundleVerifier& verifier = *verifier_slot;
  VerifyCacheAhead cache_ahead = read_verify_cache_ahead(verifier);

  // Version resolution, through the client the version's files are fetched with afterwards (one pool of
  // connections for the run).
  auto executor = co_await asio::this_coro::executor;
  const FetchContext fetch = new_fetch_context(executor, root, options.instance_name);
  std::string step = emit_step_start(events, "Résolution version", "network");
  auto resolved =
      co_await resolve_version(options.minecraft_version, settings.services.version_manifest_url, fetch.client);
  if (!resolved) {
    emit_step_end(events, std::move(step), "error", std::nullopt, resolved.error().display());
    co_return std::unexpected(resolved.error());
  }
  emit_step_end(events, std::move(step));
  if (cancel.is_cancelled()) co_return aborted();

  // Contexts, the version's own files, and the three preparation tasks run together.
  const LibraryResolver resolver = new_library_resolver(root, options.instance_name, settings.platform);
  const JavaRuntimeProvider java_provider =
      new_java_runtime_provider(executor, root, options.java_package_type, options.java_version, options.intel_on_mac,
                                settings.platform, settings.services);
  // The pack-managed files as the backup, the purge and the registry see them (the declaration included).
  const PackScope scope = new_pack_scope(verifier.root, verifier.instance_id, refresh_path_policy(verifier));
  Json& version_json = resolved->version_json;
  const std::vector<BundleFile> libraries = resolve_libraries(resolver, version_json);
  const bool custom_java = options.java_path.has_value();

  auto [custom_result, assets_result, java_result] = co_await detail::join_preparation_tasks(
      fetch_custom_assets(events, fetch, options, cancel),
      fetch_asset_objects(events, fetch, version_json, settings.services.asset_object_base),
      provide_java_runtime(events, custom_java, java_provider, version_json));
  if (!custom_result) co_return std::unexpected(custom_result.error());
  if (!assets_result) co_return std::unexpected(assets_result.error());
  if (!java_result) co_return std::unexpected(java_result.error());
  const std::vector<BundleFile>& custom_assets = *custom_result;
  JavaRuntime& java_runtime = *java_result;
  if (cancel.is_cancelled()) co_return aborted();

  // Verification of the whole bundle. The asset objects and the runtime's files are read by nothing after it,
  // so they move into the list (thousands of entries are not copied on every run), the objects held compactly;
  // the verification works on its own copy only when the purge needs the list afterwards.
  BundleList bundle;
  bundle.objects_at = libraries.size() + custom_assets.size() + assets_result->objects_at;
  bundle.objects = std::move(assets_result->objects);
  bundle.files = concat({&libraries, &custom_assets}, {&assets_result->files, &java_runtime.files});
  step = emit_step_start(events, "Vérification bundle", "verify");
  BundleList verified_list = options.verify_files ? bundle : std::move(bundle);
  std::optional<VerifyCacheAhead> ahead(std::move(cache_ahead));
  std::vector<BundleFile> to_download = co_await verify_bundle(verifier, std::move(verified_list), std::move(ahead));
  emit_step_end(events, std::move(step), std::nullopt, Json{{"toDownload", to_download.size()}});
  if (cancel.is_cancelled()) co_return aborted();

  // Pack files the player changed are copied aside before the download replaces them. The download list
  // holds full paths, as the backup expects.
  if (scope.has_declaration()) co_await backup_changed_pack_files(scope, to_download, events);

  // Download of what is missing or broken, and the policy for files that could not be fetched. The list goes
  // to the download whole (its entries are held once) and comes back as the entries that were delivered.
  DownloadStepInput download_input{
      .to_download = std::move(to_download),
      .libraries = libraries,
      .custom_assets = custom_assets,
      .root = root,
      .concurrency = options.download_concurrency,
      .timeout_ms = options.download_timeout_ms,
  };
  auto downloaded = co_await run_download_step(std::move(download_input), events, cancel);
  if (!downloaded) co_return std::unexpected(downloaded.error());
  // What was delivered was checked against its SHA-1 on arrival: the next run trusts it without hashing.
  co_await record_downloaded_files(verifier, std::move(downloaded->delivered));
  if (cancel.is_cancelled()) co_return aborted();

  // The mod loader (its own cancellation check follows it).
  const std::string java_path = custom_java ? *options.java_path : java_runtime.java_executable;
  auto loader_profile = co_await run_loader_step(options, events, cancel, resolved->id, java_path, settings.platform,
                                               settings.loaders);
  if (!loader_profile) co_return std::unexpected(loader_profile.error());

  // Pack-managed files. The purge takes the bundle relative to the data folder and rebases it itself: a list
  // rebased here would name every file under the data folder twice, and the purge would delete what the
  // bundle still holds. (With the purge, the verification worked on its own copy, so `bundle` is still whole
  // and relative.)
  if (options.verify_files) {
    const std::vector<BundleFile> listed = std::move(bundle).expanded();
    co_await purge_stale_files(scope, listed, events);
  }
  // The registry runs whether or not the purge did; it deletes files that left the pack only with the purge
  // flag.
  if (scope.has_declaration()) {
    const ManagedFilesReport report = co_await reconcile_managed_files(scope, options.verify_files, custom_assets);
    send_managed_files_report(events, report);
  }

  // Natives, then the assets of legacy versions.
  std::vector<BundleFile> files = rebase_entries(libraries, root);
  auto extracted = co_await extract_natives_step(events, files, root, resolved->id);
  if (!extracted) co_return std::unexpected(extracted.error());
  if (*extracted && version_json.is_object()) version_json["nativesList"] = true;
  if (uses_legacy_assets(version_json)) {
    auto copied = co_await copy_legacy_assets(fetch, version_json);
    if (!copied) co_return std::unexpected(copied.error());
  }

  std::vector<BundleFile> rebased_custom = rebase_entries(custom_assets, root);
  files.insert(files.end(), std::make_move_iterator(rebased_custom.begin()),
               std::make_move_iterator(rebased_custom.end()));
  co_return PreparedInstance{
      .version_id = resolved->id,
      .java_path = java_path,
      .files = std::move(files),
      .version_json = std::move(version_json),
      .loader_profile = std::move(*loader_profile),
  };
}

}  // namespace

std::string normalize_data_dir(std::string_view data_dir) {
  std::string root = to_forward_slashes(data_dir);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

core::Task<PrepareResult> prepare_instance(const LaunchOptions& options, EventSender events,
                                           core::CancellationToken cancel, PrepareSettings settings) {
  try {
    co_return co_await run_pipeline(options, std::move(events), std::move(cancel), settings);
  } catch (const std::exception& e) {
    co_return std::unexpected(LauncherError::process(e.what()));
  } catch (...) {
    co_return std::unexpected(LauncherError::process("unexpected failure"));
  }
}

core::Task<std::expected<void, LauncherError>> recheck_prepared_instance(const LaunchOptions& options,
                                                                         EventSender events,
                                                                         core::CancellationToken cancel,
                                                                         const PreparedInstance& prepared) {
  if (cancel.is_cancelled()) co_return std::unexpected(LauncherError::aborted());
  events.send(LauncherEvent::Log{"Vérification finale de l'intégrité des fichiers avant le lancement..."});

  std::optional<BundleVerifier> verifier_slot;
  install_bundle_verifier(
      verifier_slot,
      new_bundle_verifier(normalize_data_dir(options.root_dir), options.instance_name, options.ignored_names),
      options.managed_files);
  const BundleVerifier& verifier = *verifier_slot;
  std::string step = emit_step_start(events, "Re-vérif pré-launch", "verify");
  std::vector<BundleFile> selected =
      collect_files_to_recheck(prepared.files, game_dir_path(verifier), refresh_path_policy(verifier));

  std::vector<std::string> failed;
  try {
    auto results = co_await verify_files_concurrently(std::move(selected), verifier.check_concurrency);
    for (auto& result : results) {
      if (result) failed.push_back(std::move(*result));
    }
  } catch (const std::exception& e) {
    emit_step_end(events, std::move(step), "error", std::nullopt, e.what());
    co_return std::unexpected(LauncherError::process(e.what()));
  }
  emit_step_end(events, std::move(step), failed.empty() ? std::nullopt : std::optional<std::string>("error"),
                Json{{"files", prepared.files.size()}, {"corrupted", failed.size()}});
  if (cancel.is_cancelled()) co_return std::unexpected(LauncherError::aborted());
  if (!failed.empty()) co_return std::unexpected(LauncherError::integrity(std::move(failed)));
  events.send(LauncherEvent::Log{"Vérification de l'intégrité réussie"});
  co_return std::expected<void, LauncherError>{};
}

}  // namespace mcl
