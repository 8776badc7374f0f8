/*
 * Answers from the disk whether an instance is complete, and stops at the first check that fails.
 * A missing piece is a successful reply saying "not installed", while a refused session or a
 * folder that cannot be resolved is a failure reply. The binding to the identifier comes last, so
 * an incomplete instance is never bound here.
 */
#include "src/game/check_installed.hpp"

#include <filesystem>
#include <system_error>

#include "core/text/utf8.hpp"
#include "mc-launcher/loaders/loader_common.hpp"
#include "src/game/instance_folder.hpp"
#include "src/game/launch_request.hpp"

namespace app::game {
namespace {

namespace fs = std::filesystem;
using core::json::Json;

Json failed(std::string message) {
  return Json{{"success", false}, {"error", std::move(message)}, {"isInstalled", false}};
}

Json answer(bool installed) { return Json{{"success", true}, {"installed", installed}}; }

// Present when its attributes can be read, following links.
bool present(const fs::path& path) {
  // The error_code form does not throw on a file system error. A missing path, a dangling link and
  // denied access each set `ec`, so all three count as absent.
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

}  // namespace

Json game_check_installed(const Json& payload, const std::function<std::optional<CommandError>()>& require_session,
                          const LaunchSystem& system) {
  // An empty require_session refuses the call, just as if no player were signed in.
  if (std::optional<CommandError> refusal = require_session ? require_session() : session_required()) {
    Json reply = failure_reply(*refusal);
    reply["isInstalled"] = false;
    return reply;
  }
  const InstanceRequest request = read_instance_request(payload);
  auto data_dir = game_data_folder(system, request.data_directory);
  if (!data_dir) return failed(data_dir.error());
  // A version that is no single plain name is never installed: nothing on disk is looked at for it.
  const std::string version = request.minecraft_version.value_or(std::string(kDefaultCheckedVersion));
  if (!mcl::is_plain_name(version)) return answer(false);
  auto name = resolve_instance_folder(*data_dir, request.name, request.id);
  if (!name) return failed(name.error().message);
  const fs::path instance = *data_dir / "instances" / *name;
  if (!present(instance)) return answer(false);
  // Version "1.21.2" is looked for at versions/1.21.2/1.21.2.jar in the data folder.
  if (!present(*data_dir / "versions" / version / (version + ".jar"))) return answer(false);

  // Lower-casing makes "Forge" and "forge" the same loader. No loader means vanilla, and a name
  // other than forge or fabric is also checked by the "saves" folder alone.
  const std::string loader = core::text::to_lower_unicode(request.loader_type.value_or("vanilla"));
  std::vector<std::string_view> needed;
  if (loader == "forge") {
    needed = {"mods", "config"};
  } else if (loader == "fabric") {
    needed = {".fabric", "mods"};
  } else {
    needed = {"saves"};
  }
  for (const std::string_view folder : needed) {
    if (!present(instance / folder)) return answer(false);
  }

  // `id` holds an error, nothing or an identifier: an error fails the reply, nothing skips the
  // binding, and an identifier must bind before the answer is yes.
  if (!request.id) return failed(request.id.error().message);
  if (*request.id) {
    if (auto bound = bind_instance_folder(instance, **request.id); !bound) return failed(bound.error().message);
  }
  return answer(true);
}

}  // namespace app::game
