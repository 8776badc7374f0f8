#pragma once
// The prepared-instance hook of a launch: the application's one chance to act on the instance folder between the
// launcher's re-check of the prepared files and the Java command line. Called once, on the launcher thread:
//   1. a preload-only launch stops there (the launch ends "aborted", the game task reports the preload);
//   2. the server's resource packs are brought up to date (progress shown to the page) and the server pack
//      checked;
//   3. the game's options.txt is aligned with the graphics backend the server asks for;
//   4. the memory settings are checked again against the memory the machine has now; when the maximum has to
//      come down the player is told and the JVM gets lower heap arguments.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json/json.hpp"
#include "mc-launcher/launcher/launch_context.hpp"
#include "src/dispatch/handles.hpp"
#include "src/game/launch_options.hpp"
#include "src/upkeep/instance_config.hpp"
#include "src/upkeep/nexo_cache.hpp"

namespace app::game {

inline constexpr std::string_view kGraphicsOptionPrefix = "preferredGraphicsBackend:";

// What the hook owns (built by game_launch).
struct PreparedHookEnv {
  bool preload_only = false;
  std::shared_ptr<std::atomic<bool>> preload_done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AppHandle> app;
  std::string launch_id;
  std::filesystem::path instance_dir;
  std::vector<upkeep::ResourcePackEntry> resource_packs;
  std::vector<std::string> ignored;
  std::filesystem::path game_data_dir;  // holds the resource-pack extraction markers
  std::string instance_id;
  std::optional<upkeep::ManagedNexoPack> nexo_pack;  // the instanceConfig's managed Nexo entry
  std::string pack_name;                            // the instance's name, or "Pack du serveur"
  std::optional<std::string> graphics_backend;  // "opengl" or "vulkan"
  std::optional<MemoryPlan> memory;             // the plan of the request; none for a preload
  LaunchSystem system;                          // the machine's memory, read again here
};

// The hook for one launch.
mcl::PreparedHook make_prepared_hook(PreparedHookEnv env);

// "-Xms<min × 1024>M" and "-Xmx<max × 1024>M".
std::vector<std::string> memory_jvm_args(std::uint64_t min_gb, std::uint64_t max_gb);

// The options.txt text with every "preferredGraphicsBackend:" line set to the backend (each keeping its own line
// ending), or the line appended (CRLF when the text uses CRLF anywhere, else LF); nullopt when nothing changes.
std::optional<std::string> graphics_option_text(std::string_view text, std::string_view backend);

// Aligns <folder>/options.txt (a missing file counts as empty) through "options.txt.corvan-tmp": true when the
// file changed, false when it was already right or `backend` is neither "opengl" nor "vulkan".
std::expected<bool, std::error_code> align_graphics_backend_option(const std::filesystem::path& folder,
                                                                   std::string_view backend);

}  // namespace app::game
