/*
 * Assembles the application context from fixed shell constants, the settings handed in, and access
 * data compiled into the program. Steps that can fail run first and return their error at once;
 * the context object is put together only when version, catalogue and rules are all valid. The
 * catalogue must be built before the rules, which are resolved against it, and both then move into
 * the access authority.
 */
#include "src/context/app_context.hpp"

#include "app_version.hpp"

namespace app::context::embedded {
// An array of unknown bound has no sizeof, so each size comes as a separate symbol.
extern const unsigned char acl_catalogue[];
extern const std::size_t acl_catalogue_size;
extern const unsigned char acl_capabilities[];
extern const std::size_t acl_capabilities_size;
}  // namespace app::context::embedded

namespace app::context {

namespace {

// Makes a view without copying. The embedded arrays have static storage, so the view stays valid
// for the whole run, and the explicit size means no terminator is needed.
std::string_view text_of(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

// Only the content security policy and the updater depend on the settings; the rest is the same
// for each call.
Configuration configuration(const ContextSettings& settings) {
  Configuration c;
  c.product_name = std::string(shell::kProductName);
  c.main_binary_name = std::string(shell::kProductName);
  c.identifier = std::string(shell::kIdentifier);
  c.content_security_policy = shell::content_security_policy(settings.frontend);
  c.response_headers = shell::local_response_headers();
  c.frontend_dist = "../dist";
  c.bundle_icons = {"target/brand/ambervale/assets/32x32.png", "target/brand/ambervale/assets/128x128.png",
                    "target/brand/ambervale/assets/128x128@2x.png", "target/brand/ambervale/assets/icon.icns",
                    "target/brand/ambervale/assets/icon.ico"};
  c.updater = settings.updater;
  return c;
}

}  // namespace

// The host goes in unchanged between scheme and path, so it must carry neither a scheme nor a
// trailing slash. The install mode keeps its default.
UpdaterSettings updater_settings_for_host(std::string_view update_host, std::string_view pubkey) {
  UpdaterSettings settings;
  settings.endpoints = {"https://" + std::string(update_host) + std::string(kUpdateFeedPath)};
  settings.pubkey = std::string(pubkey);
  return settings;
}

core::json::OrderedJson Configuration::plugin_settings() const {
  core::json::OrderedJson updater_object = core::json::OrderedJson::object();
  updater_object["endpoints"] = updater.endpoints;
  // Written even when empty, so the member is present in a build without a key.
  updater_object["pubkey"] = updater.pubkey;
  updater_object["windows"] = core::json::OrderedJson{{"installMode", updater.install_mode}};
  core::json::OrderedJson plugins = core::json::OrderedJson::object();
  plugins["updater"] = std::move(updater_object);
  return plugins;
}

std::string_view embedded_catalogue() { return text_of(embedded::acl_catalogue, embedded::acl_catalogue_size); }
std::string_view embedded_capabilities() {
  return text_of(embedded::acl_capabilities, embedded::acl_capabilities_size);
}

// The pages are taken by value, so a failed build discards them and a caller who wants to retry
// needs another set.
std::expected<ApplicationContext, std::string> generated_context(shell::LocalPages assets,
                                                                 const ContextSettings& settings) {
  Configuration config = configuration(settings);

  const std::string_view version_text = settings.version.empty() ? shell::kVersion : settings.version;
  auto version = SemanticVersion::parse(version_text);
  if (!version) {
    return std::unexpected("package information: not a semantic version: \"" + std::string(version_text) + "\"");
  }
  PackageInformation package{
      .name = std::string(shell::kProductName),
      .version = std::move(*version),
      .authors = "",
      .description = "The AmbervaleMC game launcher, a native program whose interface is a web page in a GTK and "
                     "WebKitGTK desktop shell",
      .package_name = "vexil-client",
  };

  // Emptiness selects the embedded data, so an empty text handed in cannot be used to test a parse
  // failure.
  auto catalogue =
      build_catalogue(settings.catalogue_data.empty() ? embedded_catalogue() : settings.catalogue_data);
  if (!catalogue) return std::unexpected(catalogue.error());
  auto rules = resolve_capabilities(
      settings.capabilities_data.empty() ? embedded_capabilities() : settings.capabilities_data, *catalogue,
      CapabilitySettings{settings.frontend.origin, settings.frontend.second_origin});
  if (!rules) return std::unexpected(rules.error());

  // The catalogue is moved from only here, after resolve_capabilities has finished reading it.
  return ApplicationContext{
      .configuration = std::move(config),
      .package = std::move(package),
      .application_icon = std::nullopt,
      .default_window_icon = default_window_icon(),
      .tray_icon = std::nullopt,
      .access = AccessAuthority(std::move(*catalogue), std::move(*rules)),
      .assets = std::move(assets),
  };
}

}  // namespace app::context
