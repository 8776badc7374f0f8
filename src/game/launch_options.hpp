#pragma once
// The launch options of one `game_launch` request (launch_request.hpp: what the server says about the instance,
// the player's own Java, memory, window and download settings, the preload flag) turned into the
// `mcl::LaunchOptions` the launcher runs on, with the memory plan the machine allows.
//
//     auto prepared = app::game::prepare_launch_options(system, request, std::move(account), std::move(properties));
//     if (!prepared) return refuse(prepared.error());
//     auto& [options, memory] = *prepared;   // memory: none for a preload
//
// On the way the game data folder is fixed (under the user's roaming data folder, $XDG_DATA_HOME on Linux) and the
// instance folder chosen and bound to its identifier (instance_folder.hpp); nothing else is written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "mc-launcher/types/launch_options.hpp"
#include "platform/system_info/system_info.hpp"
#include "src/game/launch_request.hpp"

namespace app::game {

using core::json::Json;

inline constexpr std::string_view kDefaultDataDirectory = "AmbervaleMC Launcher";
inline constexpr std::string_view kInvalidDataFolder = "Nom de dossier de données invalide";

// ---- the machine's memory ----

// The installed and the available physical memory, in bytes (total 0: unknown).
using MemoryFigures = platform::sysinfo::Memory;
using MemoryReader = std::function<MemoryFigures()>;

// The heap a launch may take, in GB of 2^30 bytes.
struct MemoryPlan {
  std::optional<std::string> warning;  // the maximum had to be lowered
  std::uint64_t min_gb = 0;
  std::uint64_t max_gb = 0;
  friend bool operator==(const MemoryPlan&, const MemoryPlan&) = default;
};

// Why a launch may not take the heap it asks for; `message` is the player's text, as the refusal shows it.
struct MemoryError {
  enum class Kind {
    InvalidSetting,      // the minimum is 0 or above the maximum
    Unknown,             // the machine's memory could not be read
    TooLittleInstalled,  // three quarters of the installed memory hold less than the smaller of the maximum and 2 GB
    TooLittleFree,       // the available memory, less 1 GB for Java, holds less than that
  };
  Kind kind = Kind::InvalidSetting;
  std::string message;

  bool operator==(const MemoryError&) const = default;
};

// Checks the requested minimum and maximum against the machine: never more than three quarters of the installed
// memory, never more than the available memory less 1 GB kept for Java; fails when even the smaller of the maximum
// and 2 GB does not fit.
std::expected<MemoryPlan, MemoryError> check_memory_settings(std::uint64_t min_gb, std::uint64_t max_gb,
                                                             const MemoryReader& memory);

// ---- the filters of the player's JVM arguments and environment ----

// "--graphicsBackend" and the backend ("opengl" or "vulkan"), else nothing.
std::vector<std::string> graphics_backend_arg(const std::optional<std::string>& backend);
// Removes the heap-size flags (-Xmx, -Xms, -XX:MaxHeapSize=, -XX:MinHeapSize=, -XX:InitialHeapSize=, after
// trimming white space); the memory settings alone set the heap.
void drop_heap_flags(std::vector<std::string>& args);
// False for _JAVA_OPTIONS, JAVA_TOOL_OPTIONS and JDK_JAVA_OPTIONS in any ASCII case.
bool is_allowed_env_name(std::string_view name);
void drop_java_option_vars(std::vector<std::pair<std::string, std::string>>& vars);

// "<gb × 1024>M", saturating.
std::string memory_megabytes(std::uint64_t gb);

// ---- the options ----

// What the options read of the machine; the real system's by default.
struct LaunchSystem {
  // The user's roaming application-data folder. Empty: $XDG_DATA_HOME (platform::xdg::data_home).
  std::function<std::expected<std::filesystem::path, std::string>()> roaming_folder;
  // Empty: /proc/meminfo (platform::sysinfo::read_memory).
  MemoryReader memory;

  std::expected<std::filesystem::path, std::string> roaming() const;
  MemoryFigures memory_now() const;
};

// The game data folder of an instance configuration: "." + its `data_directory` (default "AmbervaleMC
// Launcher") below the roaming folder. Fails with "data_dir indisponible: <error>" when the roaming folder is not
// known, and with kInvalidDataFolder when "." + the name is no valid folder name (an empty name included).
std::expected<std::filesystem::path, std::string> game_data_folder(const LaunchSystem& system,
                                                                   const std::optional<std::string>& data_directory);

struct PreparedOptions {
  mcl::LaunchOptions options;
  std::optional<MemoryPlan> memory;  // none exactly for a preload
};

// The options of one launch (see the file comment). `account` and `launcher_args` (the launch token's system
// properties, which go first in the JVM arguments) are moved in. The first failure is returned as its text.
std::expected<PreparedOptions, std::string> prepare_launch_options(const LaunchSystem& system,
                                                                   const LaunchRequest& request,
                                                                   mcl::LaunchAccount account,
                                                                   std::vector<std::string> launcher_args);

}  // namespace app::game
