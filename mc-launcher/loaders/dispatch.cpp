/*
 * Picks the installer for a loader kind and awaits it. Forge and NeoForge have installers of their
 * own, while Fabric, LegacyFabric and Quilt share one that fabric_like_params sets up with
 * addresses, a display name and a beta rule. The installer's result is returned unchanged, and a
 * kind without an installer becomes a loader error.
 */
#include "mc-launcher/loaders/dispatch.hpp"

#include <cstdint>
#include <utility>

#include <asio/this_coro.hpp>

#include "mc-launcher/loaders/fabric_like.hpp"
#include "mc-launcher/loaders/forge.hpp"
#include "mc-launcher/loaders/neoforge.hpp"

namespace mcl {

std::optional<FabricLikeParams> fabric_like_params(LoaderKind kind, const LoaderServices& services) {
  // Fills in only the base and the API version: "BASE" and "v2" give
  // "BASE/v2/versions/loader/${version}/${build}/profile/json". The two placeholders stay literal
  // until install_fabric_like knows the build.
  const auto params = [](const std::string& base, std::string_view api, std::string name, bool skip_beta) {
    const std::string versions = base + "/" + std::string(api) + "/versions";
    return FabricLikeParams{
        .meta_versions_url = versions,
        .profile_url_template = versions + "/loader/${version}/${build}/profile/json",
        .display_name = std::move(name),
        .skip_beta = skip_beta,
    };
  };
  switch (kind) {
    case LoaderKind::Fabric:
      return params(services.fabric_meta_base, "v2", "FabricMC", false);
    case LoaderKind::LegacyFabric:
      return params(services.legacyfabric_meta_base, "v2", "FabricMC", false);
    case LoaderKind::Quilt:
      return params(services.quilt_meta_base, "v3", "QuiltMC", true);
    default:
      return std::nullopt;
  }
}

namespace {

core::Task<std::expected<Json, LauncherError>> install_fabric_family(const LoaderContext& context,
                                                                     const LoaderServices& services) {
  // Dereferenced below without a check, which holds because the dispatch calls this only for the
  // three kinds that have a parameter set. A new kind routed here needs a case in
  // fabric_like_params first.
  auto params = fabric_like_params(context.kind, services);
  auto executor = co_await asio::this_coro::executor;
  FabricLikeInstaller installer = new_fabric_like_installer(
      context, std::move(params->meta_versions_url), std::move(params->profile_url_template),
      std::move(params->display_name), params->skip_beta, context.events, context.cancel,
      new_installer_client(executor, services));
  // Zero means no preference and keeps the default of 5 from new_fabric_like_installer.
  if (context.concurrency != 0) installer.concurrency = context.concurrency;
  co_return co_await install_fabric_like(std::move(installer), context);
}

}  // namespace

core::Task<std::expected<Json, LauncherError>> dispatch_loader_install(const LoaderContext& context,
                                                                       const LoaderServices& services) {
  switch (context.kind) {
    case LoaderKind::Forge:
      co_return co_await install_forge(context, services);
    case LoaderKind::NeoForge:
      co_return co_await install_neoforge(context, services);
    case LoaderKind::Fabric:
    case LoaderKind::LegacyFabric:
    case LoaderKind::Quilt:
      co_return co_await install_fabric_family(context, services);
    // Leaves the switch for the error below, where a value matching none of the cases ends up as
    // well.
    case LoaderKind::None:
      break;
  }
  co_return std::unexpected(
      LauncherError::loader("unsupported loader kind: " + std::to_string(static_cast<unsigned>(context.kind))));
}

}  // namespace mcl
