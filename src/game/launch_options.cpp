/*
 * Turns a launch request and the player's settings into the options the launcher runs with.
 * prepare_launch_options goes through numbered steps and returns the first refusal as text for the
 * player. It settles the data and instance folders first, then fits the heap to the machine's
 * memory, then filters the player's JVM arguments and environment so that they cannot set the heap
 * again. The memory and roaming-folder sources come from LaunchSystem, whose empty functions fall
 * back to the platform.
 */
#include "src/game/launch_options.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text/utf8.hpp"
#include "platform/autostart/xdg_dirs.hpp"
#include "src/game/instance_folder.hpp"
#include "src/game/managed_files.hpp"

namespace app::game {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

double gb(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kGiB); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the argument, empty when the text is all blanks; the caller's string must
// outlive it.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The match is exact and case-sensitive; an absent or unknown type gives kNoLoader, so no loader
// is installed rather than the launch refused.
std::uint8_t loader_kind_of(const std::optional<std::string>& type) {
  if (!type) return mcl::kNoLoader;
  for (std::uint8_t kind = 0; kind <= 4; ++kind) {
    if (*type == mcl::loader_kind_name(kind)) return kind;
  }
  return mcl::kNoLoader;
}

}  // namespace

// Sizes the heap in whole GiB from three limits: the setting, 75 % of installed memory, and free
// memory less 1 GiB. With 16 GiB installed, 6 GiB available and settings 2 to 8: usable is 12,
// free is 5, the cap is 8, so 5 is allocated with a warning and the plan is 2 to 5.
std::expected<MemoryPlan, MemoryError> check_memory_settings(std::uint64_t min_gb, std::uint64_t max_gb,
                                                             const MemoryReader& memory) {
  using Kind = MemoryError::Kind;
  if (min_gb == 0 || min_gb > max_gb) {
    return std::unexpected(MemoryError{
        Kind::InvalidSetting,
        "Réglage mémoire invalide : le minimum doit être compris entre 1 Go et le maximum. Vérifiez les réglages "
        "Minecraft."});
  }
  const MemoryFigures figures = memory ? memory() : platform::sysinfo::read_memory();
  const std::uint64_t total = figures.total_bytes;
  const std::uint64_t available = figures.available_bytes;
  if (total == 0) {
    return std::unexpected(MemoryError{
        Kind::Unknown, "Impossible de vérifier la mémoire disponible. Réessayez avant de lancer Minecraft."});
  }
  const std::string info = fmt::format("{:.1f} Go disponibles sur {:.1f} Go installés", gb(available), gb(total));
  // The least heap worth starting with: 2 GiB, or 1 when the player's own maximum is 1.
  const std::uint64_t floor = std::min<std::uint64_t>(max_gb, 2);
  // Dividing before multiplying keeps the product from overflowing. The result is rounded down: 3
  // GiB installed gives 2.25, so 2.
  const std::uint64_t usable = (total / 4) * 3 / kGiB;
  if (usable < floor) {
    return std::unexpected(MemoryError{
        Kind::TooLittleInstalled,
        fmt::format(
            "RAM installée insuffisante pour Minecraft ({:.1f} Go installés) : le jeu a besoin d'au moins {} Go, "
            "et le launcher n'alloue jamais plus de 75 % de la RAM de l'ordinateur.",
            gb(total), floor)});
  }
  // One GiB is set aside for Java's own use. The comparison comes first because the subtraction is
  // unsigned and would wrap around below 1 GiB. 4.9 GiB available leaves 3.
  const std::uint64_t free = (available > kGiB ? available - kGiB : 0) / kGiB;
  if (free < floor) {
    return std::unexpected(MemoryError{
        Kind::TooLittleFree,
        fmt::format(
            "Mémoire disponible insuffisante pour Minecraft ({}) : il faut au moins {} Go libres, {} Go pour le "
            "jeu et 1 Go pour Java. Fermez les applications gourmandes (navigateur, OBS, Discord, autre jeu) ou "
            "une fenêtre Minecraft restée ouverte, puis réessayez.",
            info, floor + 1, floor)});
  }
  const std::uint64_t cap = std::min(usable, max_gb);
  // The setting and both limits are at least the floor by now, so the allocation is too.
  const std::uint64_t alloc = std::min(free, cap);
  MemoryPlan plan;
  if (alloc < max_gb) {
    // Tells the player which limit applied. With 8 GiB installed, 7.5 available and a maximum of
    // 8, usable and free are both 6: free is not below the cap, so the setting is named as the
    // cause, since closing applications would not help.
    if (free < cap) {
      plan.warning = fmt::format(
          "Mémoire : {} Go réglés, {} Go alloués pour ce lancement ({}). Fermez des applications (navigateur, OBS, "
          "Discord…) pour retrouver la valeur réglée au prochain lancement.",
          max_gb, alloc, info);
    } else {
      plan.warning = fmt::format(
          "Mémoire : {} Go réglés, {} Go alloués pour ce lancement. Le réglage dépasse 75 % de la RAM de cet "
          "ordinateur ({:.1f} Go installés) ; choisissez une valeur plus basse dans les réglages Minecraft.",
          max_gb, alloc, gb(total));
    }
  }
  // The minimum follows the maximum down, since a JVM refuses to start with an initial heap above
  // its maximum: 4 to 8 with 3 allocated becomes 3 to 3.
  plan.min_gb = std::min(min_gb, alloc);
  plan.max_gb = alloc;
  return plan;
}

std::vector<std::string> graphics_backend_arg(const std::optional<std::string>& backend) {
  if (!backend) return {};
  return {"--graphicsBackend", *backend};
}

// Matches by prefix, blanks around the argument ignored: "-Xmx8G" goes, "-Xmn1G" stays. The heap
// comes from min_memory and max_memory instead.
void drop_heap_flags(std::vector<std::string>& args) {
  static constexpr std::string_view kHeapFlags[] = {"-Xmx", "-Xms", "-XX:MaxHeapSize=", "-XX:MinHeapSize=",
                                                    "-XX:InitialHeapSize="};
  std::erase_if(args, [](const std::string& arg) {
    const std::string_view text = trimmed(arg);
    return std::any_of(std::begin(kHeapFlags), std::end(kHeapFlags),
                       [text](std::string_view flag) { return text.starts_with(flag); });
  });
}

// Java reads extra options from these three variables, so a value there could bring back the heap
// flags that drop_heap_flags removes. Case is ignored.
bool is_allowed_env_name(std::string_view name) {
  return !ascii_iequals(name, "_JAVA_OPTIONS") && !ascii_iequals(name, "JAVA_TOOL_OPTIONS") &&
         !ascii_iequals(name, "JDK_JAVA_OPTIONS");
}

void drop_java_option_vars(std::vector<std::pair<std::string, std::string>>& vars) {
  std::erase_if(vars, [](const auto& pair) { return !is_allowed_env_name(pair.first); });
}

// 6 gives "6144M". A value too large to multiply is held at the largest 64-bit number instead of
// wrapping to a small heap.
std::string memory_megabytes(std::uint64_t gb_value) {
  const std::uint64_t mb = gb_value > std::numeric_limits<std::uint64_t>::max() / 1024
                               ? std::numeric_limits<std::uint64_t>::max()
                               : gb_value * 1024;
  return std::to_string(mb) + "M";
}

std::expected<fs::path, std::string> LaunchSystem::roaming() const {
  return roaming_folder ? roaming_folder() : platform::xdg::data_home();
}

MemoryFigures LaunchSystem::memory_now() const { return memory ? memory() : platform::sysinfo::read_memory(); }

std::expected<fs::path, std::string> game_data_folder(const LaunchSystem& system,
                                                      const std::optional<std::string>& data_directory) {
  auto roaming = system.roaming();
  if (!roaming) return std::unexpected("data_dir indisponible: " + roaming.error());
  // The name is checked with its leading dot in place, so an empty directory becomes "." and "."
  // becomes "..", both refused, as is a name with a slash.
  const std::string name = "." + data_directory.value_or(std::string(kDefaultDataDirectory));
  if (!is_valid_folder_name(name)) return std::unexpected(std::string(kInvalidDataFolder));
  return *roaming / name;
}

// The order of the steps matters: the instance folder is created and bound before the memory and
// version checks, so a launch refused there has already bound its folder.
std::expected<PreparedOptions, std::string> prepare_launch_options(const LaunchSystem& system,
                                                                   const LaunchRequest& request,
                                                                   mcl::LaunchAccount account,
                                                                   std::vector<std::string> launcher_args) {
  const InstanceRequest& instance = request.instance;
  const ClientSettings& client = request.client;

  // 1. The game data folder.
  auto root = game_data_folder(system, instance.data_directory);
  if (!root) return std::unexpected(root.error());

  // 2. The instance folder, bound to the instance's identifier.
  auto name = resolve_instance_folder(*root, instance.name, instance.id);
  if (!name) return std::unexpected(name.error().message);
  if (!instance.id) return std::unexpected(instance.id.error().message);
  if (*instance.id) {
    if (auto bound = bind_instance_folder(*root / "instances" / *name, **instance.id); !bound) {
      return std::unexpected(bound.error().message);
    }
  }

  PreparedOptions out;
  mcl::LaunchOptions& options = out.options;
  options.account = std::move(account);
  options.root_dir = core::text::to_utf8_lossy(root->string());
  options.instance_name = *name;

  // 3. The loader.
  options.loader_kind = loader_kind_of(instance.loader_type);
  options.install_loader = options.loader_kind != mcl::kNoLoader;
  options.loader_dir = "./loader";
  options.loader_version = instance.loader_version.value_or("latest");

  // 4. The memory.
  std::uint64_t min_gb = client.memory_min_gb;
  std::uint64_t max_gb = client.memory_max_gb;
  // A preload skips the memory check: it keeps the configured figures and cannot be refused for
  // lack of memory.
  if (!request.preload_only) {
    auto plan = check_memory_settings(min_gb, max_gb, [&system] { return system.memory_now(); });
    if (!plan) return std::unexpected(std::move(plan.error().message));
    min_gb = plan->min_gb;
    max_gb = plan->max_gb;
    out.memory = std::move(*plan);
  }

  // 5. The names the verification leaves alone.
  options.ignored_names = instance.ignored;
  for (const std::string_view own : {std::string_view(kInstanceMarkerName), std::string_view(".corvan-nexo")}) {
    // Added only when absent, so a name the instance already lists is not repeated.
    if (std::find(options.ignored_names.begin(), options.ignored_names.end(), own) == options.ignored_names.end()) {
      options.ignored_names.emplace_back(own);
    }
  }

  // 6. The managed-files declaration; a refused one is only logged.
  if (instance.managed_files) {
    options.managed_files = *instance.managed_files;
  } else {
    spdlog::warn("[Pack] Declaration des fichiers geres ignoree ({})", instance.managed_files.error());
  }

  // 7. The player's JVM arguments and environment.
  std::vector<std::string> jvm;
  // A leading '-' makes an item a JVM argument even if it contains '='; otherwise the first '='
  // splits a variable, so "FOO=a=b" sets FOO to "a=b". An item with neither is dropped.
  for (const std::string& item : client.jvm_args) {
    if (!item.empty() && item.front() == '-') {
      jvm.push_back(item);
    } else if (const auto eq = item.find('='); eq != std::string::npos) {
      options.env_vars.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
  }
  // Filtering runs before the merge, so it touches only the player's items; launcher_args are
  // passed on unchanged, ahead of them.
  drop_heap_flags(jvm);
  drop_java_option_vars(options.env_vars);
  options.jvm_args = std::move(launcher_args);
  options.jvm_args.insert(options.jvm_args.end(), std::make_move_iterator(jvm.begin()),
                          std::make_move_iterator(jvm.end()));

  // 8. The custom assets list.
  options.custom_assets_url = instance.assets_url;

  // 9. The Minecraft version.
  if (!instance.minecraft_version) return std::unexpected(std::string("version Minecraft manquante"));
  options.minecraft_version = *instance.minecraft_version;

  // 10. The rest.
  options.download_concurrency = static_cast<std::uint32_t>(client.download_concurrency);
  options.intel_on_mac = client.intel_on_mac;
  options.verify_files = instance.verify;
  options.extra_game_args = graphics_backend_arg(instance.graphics_backend);
  options.java_path = client.java_path;
  options.java_package_type = "jre";
  options.width = static_cast<std::uint32_t>(client.width);
  options.height = static_cast<std::uint32_t>(client.height);
  options.java_version.reset();
  options.client_jar.reset();
  options.download_timeout_ms = 10'000;
  options.block_account_services = false;

  // 11. The heap, in MB.
  options.min_memory = memory_megabytes(min_gb);
  options.max_memory = memory_megabytes(max_gb);
  return out;
}

}  // namespace app::game
