/*
 * Prepares an instance folder just before the game starts and works out replacement heap
 * arguments. make_prepared_hook wraps the environment in a callable, and run_hook takes it through
 * the steps in order. A failed server pack check or memory check ends the launch with an error,
 * while a failure to update options.txt is only logged. The text edit in graphics_option_text is
 * kept apart from the disk, so align_graphics_backend_option writes only when that edit reports a
 * change.
 */
#include "src/game/prepared_hook.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "platform/files/files.hpp"
#include "src/game/game_events.hpp"
#include "src/upkeep/resource_packs.hpp"
#include "src/upkeep/server_pack.hpp"

namespace app::game {
namespace {

namespace fs = std::filesystem;
using core::json::OrderedJson;

constexpr std::size_t kMaxOptionsBytes = 16 * 1024 * 1024;

void emit_pack_progress(AppHandle& app, const std::string& launch_id, std::int64_t progress, const std::string& eta) {
  OrderedJson payload;
  payload["id"] = launch_id;
  payload["progress"] = progress;
  payload["status"] = "downloading";
  payload["speed"] = "";
  payload["eta"] = eta;
  payload["downloadedSize"] = "";
  payload["totalSize"] = "";
  (void)app.emit("minecraft-download-progress", payload);
}

std::expected<mcl::PreparedHookResult, mcl::LauncherError> run_hook(PreparedHookEnv& env) {
  // 1. A preload stops once the files are ready.
  if (env.preload_only) {
    // A spent hook also returns aborted(), so the error alone does not show that a preload
    // finished. The shared flag does, and it has to be set before returning.
    env.preload_done->exchange(true);
    return std::unexpected(mcl::LauncherError::aborted());
  }
  // 2. The server's resource packs.
  AppHandle& app = *env.app;
  const std::string& launch_id = env.launch_id;
  // The callback borrows `app` and `launch_id`, which belong to the environment, so it must not be
  // used after the hook has returned.
  upkeep::sync_server_resource_packs(env.instance_dir, env.resource_packs, env.ignored, env.game_data_dir,
                                     [&app, &launch_id](std::int64_t percent, const std::string& message) {
                                       emit_pack_progress(app, launch_id, percent, message);
                                     });
  // 3. The server pack.
  if (auto checked = upkeep::verify_server_pack(env.instance_dir, env.instance_id, env.nexo_pack,
                                                env.pack_name);
      !checked) {
    return std::unexpected(mcl::LauncherError::invalid_option(checked.error().message));
  }
  // 4. The graphics backend in options.txt; the game argument selects it whatever happens here.
  if (env.graphics_backend) {
    const std::string& backend = *env.graphics_backend;
    auto aligned = align_graphics_backend_option(env.instance_dir, backend);
    if (!aligned) {
      spdlog::warn("[game] options.txt non aligne sur {} ({}) : --graphicsBackend s'applique quand meme", backend,
                   aligned.error().message());
    } else if (*aligned) {
      spdlog::info("[game] options.txt : preferredGraphicsBackend -> {}", backend);
    }
  }
  // 5. The memory, once more.
  mcl::PreparedHookResult result;
  if (env.memory) {
    // The memory is read through a callback, so the check works with the current figure and not
    // the one behind the earlier plan.
    auto plan = check_memory_settings(env.memory->min_gb, env.memory->max_gb,
                                      [&env] { return env.system.memory_now(); });
    if (!plan) return std::unexpected(mcl::LauncherError::invalid_option(std::move(plan.error().message)));
    // Arguments are added only when the maximum drops: if a plan of 8 GB comes back as 6, the JVM
    // gets -Xmx6144M along with the new minimum. If the maximum holds, no extra arguments are set,
    // even if the minimum differs.
    if (plan->max_gb < env.memory->max_gb) {
      if (plan->warning) emit_minecraft_log(app, launch_id, *plan->warning);
      result.extra_jvm_args = memory_jvm_args(plan->min_gb, plan->max_gb);
    }
  }
  return result;
}

}  // namespace

mcl::PreparedHook make_prepared_hook(PreparedHookEnv env) {
  auto owned = std::make_shared<PreparedHookEnv>(std::move(env));
  return [owned](mcl::PreparedHookArgs) mutable -> std::expected<mcl::PreparedHookResult, mcl::LauncherError> {
    // One call: what the hook owns goes with it, whatever the outcome.
    std::shared_ptr<PreparedHookEnv> env = std::move(owned);
    // The first call moved `owned` out of the lambda and left it null, so a second call on the
    // same object ends here instead of running the steps again.
    if (!env) return std::unexpected(mcl::LauncherError::aborted());
    return run_hook(*env);
  };
}

std::vector<std::string> memory_jvm_args(std::uint64_t min_gb, std::uint64_t max_gb) {
  return {"-Xms" + memory_megabytes(min_gb), "-Xmx" + memory_megabytes(max_gb)};
}

std::optional<std::string> graphics_option_text(std::string_view text, std::string_view backend) {
  const std::string wanted = std::string(kGraphicsOptionPrefix) + "\"" + std::string(backend) + "\"";
  std::string out;
  out.reserve(text.size() + wanted.size() + 2);
  bool found = false;
  bool changed = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    // A line keeps its LF, and a last line without one takes the rest of the text, so untouched
    // lines are copied byte for byte. Since only LF splits lines, a lone CR counts as a terminator
    // only at the very end.
    const std::size_t length = lf == std::string_view::npos ? rest.size() : lf + 1;
    const std::string_view line = rest.substr(0, length);
    rest.remove_prefix(length);
    std::string_view terminator;
    if (line.ends_with("\r\n")) {
      terminator = line.substr(line.size() - 2);
    } else if (line.ends_with('\n') || line.ends_with('\r')) {
      terminator = line.substr(line.size() - 1);
    }
    const std::string_view content = line.substr(0, line.size() - terminator.size());
    if (!content.starts_with(kGraphicsOptionPrefix)) {
      out += line;
      continue;
    }
    found = true;
    // The comparison leaves the terminator out, so a correct line ending in CRLF is not seen as a
    // change. For "vulkan", a line holding preferredGraphicsBackend:"opengl" and CRLF gets the new
    // value and keeps its CRLF. The loop goes on after a match, so repeated lines are all brought
    // into agreement.
    if (content == wanted) {
      out += line;
      continue;
    }
    changed = true;
    out += wanted;
    out += terminator;
  }
  if (!found) {
    const std::string_view line_break = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    // An unfinished last line is closed first, otherwise the option would be glued to it: "a:1"
    // becomes "a:1", a line break, then the option. Empty text gets the option line alone.
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') out += line_break;
    out += wanted;
    out += line_break;
    changed = true;
  }
  if (!changed) return std::nullopt;
  return out;
}

std::expected<bool, std::error_code> align_graphics_backend_option(const fs::path& folder, std::string_view backend) {
  // Tested before any file access, so another name is never written into the options file.
  if (backend != "opengl" && backend != "vulkan") return false;
  const fs::path options = folder / "options.txt";
  std::string text;
  if (auto read = platform::read_file(options, kMaxOptionsBytes)) {
    text = std::move(*read);
  } else if (read.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(read.error());
  }
  std::optional<std::string> updated = graphics_option_text(text, backend);
  if (!updated) return false;
  std::error_code ec;
  // A missing options.txt can also mean a missing folder, and the temporary file needs the folder
  // to exist. An existing folder is no error here.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  auto written = platform::atomic_replace(options, *updated, folder / "options.txt.corvan-tmp");
  if (!written) return std::unexpected(written.error().code);
  return true;
}

}  // namespace app::game
