#include "src/context/app_context.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "app_version.hpp"

namespace app::context::embedded {
extern const unsigned char acl_catalogue[];
extern const std::size_t acl_catalogue_size;
extern const unsigned char acl_capabilities[];
extern const std::size_t acl_capabilities_size;
}  // namespace app::context::embedded

namespace app::context {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool identifier_text(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; });
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string joined(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back(separator);
    out += p;
  }
  return out;
}

std::string_view text_of(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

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

std::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  const auto fail = [&] { return std::unexpected("not a semantic version: \"" + std::string(text) + "\""); };
  SemanticVersion v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    for (const auto part : split(core.substr(plus + 1), '.')) {
      if (!identifier_text(part)) return fail();
      v.build.emplace_back(part);
    }
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(core.substr(dash + 1), '.')) {
      // A numeric identifier has no leading zero.
      if (!identifier_text(part) || (digits(part) && !number(part))) return fail();
      v.pre_release.emplace_back(part);
    }
    core = core.substr(0, dash);
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) return fail();
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto n = number(numbers[i]);
    if (!n) return fail();
    *fields[i] = *n;
  }
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + joined(pre_release, '.');
  if (!build.empty()) out += "+" + joined(build, '.');
  return out;
}

UpdaterSettings updater_settings_for_host(std::string_view update_host, std::string_view pubkey) {
  UpdaterSettings settings;
  settings.endpoints = {"https://" + std::string(update_host) + std::string(kUpdateFeedPath)};
  settings.pubkey = std::string(pubkey);
  return settings;
}

core::json::OrderedJson Configuration::plugin_settings() const {
  core::json::OrderedJson updater_object = core::json::OrderedJson::object();
  updater_object["endpoints"] = updater.endpoints;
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

std::expected<ApplicationContext, std::string> generated_context(shell::LocalPages assets,
                                                                 const ContextSettings& settings) {
  Configuration config = configuration(settings);

  auto version = SemanticVersion::parse(settings.version.empty() ? shell::kVersion : settings.version);
  if (!version) return std::unexpected("package information: " + version.error());
  PackageInformation package{
      .name = std::string(shell::kProductName),
      .version = std::move(*version),
      .authors = "",
      .description = "The AmbervaleMC game launcher, a native program whose interface is a web page in a GTK and "
                     "WebKitGTK desktop shell",
      .package_name = "vexil-client",
  };

  auto catalogue =
      build_catalogue(settings.catalogue_data.empty() ? embedded_catalogue() : settings.catalogue_data);
  if (!catalogue) return std::unexpected(catalogue.error());
  auto rules = resolve_capabilities(
      settings.capabilities_data.empty() ? embedded_capabilities() : settings.capabilities_data, *catalogue,
      CapabilitySettings{settings.frontend.origin, settings.frontend.second_origin});
  if (!rules) return std::unexpected(rules.error());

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
