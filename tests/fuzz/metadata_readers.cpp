// The readers of game metadata: the version manifest, the version JSON (libraries for both target
// profiles, arguments, natives folder), asset indexes, Java runtime component manifests, the verify cache
// and the pack's managed-files registry.

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <string>

#include <asio/io_context.hpp>

#include "mc-launcher/minecraft/arguments.hpp"
#include "mc-launcher/minecraft/assets.hpp"
#include "mc-launcher/minecraft/java.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/minecraft/libraries.hpp"
#include "mc-launcher/minecraft/platform_profile.hpp"
#include "mc-launcher/minecraft/verify_cache.hpp"
#include "mc-launcher/packfiles/packfiles.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace fuzz {
namespace {

// Every path a reader hands out stays below the root it was given.
void check_below(const std::string& path, const std::string& root) {
  if (!path.starts_with(root + "/") && !path.starts_with("runtime/") && !path.starts_with("libraries/") &&
      !path.starts_with("versions/") && !path.starts_with("assets/")) {
    broken("a path leaves the game data folder");
  }
  if (path.find("/../") != std::string::npos || path.ends_with("/..")) broken("a path climbs out with ..");
}

constexpr std::string_view kRoot = "/data/game";

// The input's file, for the readers that take a path.
int input_file() {
  static const int fd = ::memfd_create("fuzz-input", 0);
  return fd;
}

// A target profile with its Java runtime provider.
struct Profile {
  const mcl::TargetPlatform* platform;
  mcl::JavaRuntimeProvider java;
};

// Both target profiles; they live as long as the process.
const std::array<Profile, 2>& profiles() {
  static asio::io_context io;
  const auto profile = [](const mcl::TargetPlatform& platform) {
    return Profile{&platform, mcl::new_java_runtime_provider(io.get_executor(), std::string(kRoot), "jre",
                                                             std::nullopt, true, platform)};
  };
  static const std::array all{profile(mcl::linux_x64_platform()), profile(mcl::windows_x64_platform())};
  return all;
}

// The input as a file, for the readers that take a path.
std::string as_file(std::string_view input) {
  const int fd = input_file();
  if (fd < 0) return {};
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size())) {
    return {};
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

void fuzz_one(std::string_view input) {
  // Made before anything depends on the input (see fuzz_target.hpp).
  const auto& target_profiles = profiles();
  (void)input_file();
  if (auto manifest = mcl::parse_version_manifest(input); !manifest && manifest.error().message.empty()) {
    broken("a refusal without a message");
  }
  if (auto state = mcl::parse_managed_state(input)) {
    if (mcl::parse_managed_state(mcl::serialize_managed_state(*state)) != state) broken("registry round trip");
  }
  if (const std::string file = as_file(input); !file.empty()) {
    const mcl::VerifyCacheMap cache = mcl::load_verify_cache(file);
    if (mcl::VerifyCacheSnapshot::parse(mcl::serialize_verify_cache(cache)).to_map() != cache) {
      broken("verify cache round trip");
    }
  }

  auto document = mcl::strict_json::parse(input);
  if (!document) return;
  mcl::Json& json = document->value;

  const std::string root(kRoot);
  for (const auto& [platform, java] : target_profiles) {
    const auto resolver = mcl::new_library_resolver(root, std::string("inst"), *platform);
    for (const auto& entry : mcl::resolve_libraries(resolver, json)) check_below(entry.path, root);

    mcl::ArgumentInputs inputs;
    inputs.data_dir = root;
    inputs.minecraft_version = "1.20.1";
    inputs.memory_min = "1G";
    inputs.memory_max = "2G";
    inputs.instance_id = "inst";
    const auto context = mcl::new_arguments_context(inputs, *platform);
    (void)mcl::build_launch_arguments(context, json, &json);
    (void)mcl::read_profile_arguments(root + "/loader", context.os_name, &json, "1.20.1");

    if (auto runtime = mcl::runtime_from_component_manifest(java, "17.0.8", "linux", json)) {
      for (const auto& entry : runtime->files) check_below(entry.path, root);
    }
  }
  for (const auto& entry : mcl::asset_index_entries("5", json, "https://objects.example")) check_below(entry.path, root);
}

}  // namespace fuzz
