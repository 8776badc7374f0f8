// The Java command line of a launch: JVM options, class path and main class, game arguments, and the
// extra arguments of a loader profile. Nothing here reads the network or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/minecraft/platform_profile.hpp"

namespace mcl {

// The signed-in account values the game arguments read, with the member names of the account record.
struct ArgumentsAccount {
  struct Meta {
    std::string type;  // "Xbox" for the Minecraft sign-in
  };
  struct XboxAccount {
    std::string xuid;  // may be empty
  };
  std::string access_token;
  std::string client_token;
  std::string uuid;
  std::string name;
  std::string user_properties;
  Meta meta;
  XboxAccount xboxAccount;  // NOLINT(readability-identifier-naming): the record's own member name
};

// Host of the address the game's service hosts point at when they are blocked: below ".invalid", which
// never resolves.
inline constexpr std::string_view kDefaultBlockedServicesUrl = "https://services.blocked.invalid/";

// What the launch copies from its options into the argument builders (everything but the platform).
struct ArgumentInputs {
  std::string data_dir;
  ArgumentsAccount auth;
  std::string minecraft_version;
  std::string memory_min;
  std::string memory_max;
  std::vector<std::string> game_args;
  std::vector<std::string> jvm_args;
  std::optional<std::string> instance_id;
  std::optional<std::string> client_jar;
  std::optional<std::uint32_t> window_width;
  std::optional<std::uint32_t> window_height;
  bool block_game_services = false;
};

struct ArgumentsContext : ArgumentInputs {
  std::string os_name;              // "win32", "linux" or "darwin"
  std::string classpath_separator;  // ";" on win32
  std::string blocked_services_url{kDefaultBlockedServicesUrl};
};

// The inputs plus the platform of `platform` (Windows: "win32" and ";").
ArgumentsContext new_arguments_context(ArgumentInputs inputs, const TargetPlatform& platform = host_platform());

struct LaunchArguments {
  std::vector<std::string> game_args;
  std::vector<std::string> jvm_args;
  std::vector<std::string> classpath_args;  // "-cp" and the class path
  std::optional<std::string> main_class;
  bool operator==(const LaunchArguments&) const = default;
};

struct ProfileArguments {
  std::vector<std::string> game;
  std::vector<std::string> jvm;
  std::optional<std::string> main_class;
  bool operator==(const ProfileArguments&) const = default;
};

// "{data_dir}/versions/{id}/natives"; nullopt when the version id would leave the versions folder.
std::optional<std::string> natives_dir(const ArgumentsContext& context, const Json& version_json);

// Appends every string of `items` that begins with "-XX:StackShadowPages=".
void keep_stack_shadow_pages_args(std::vector<std::string>& out, const Json& items);

// JVM options between the Java executable and "-cp".
std::vector<std::string> build_jvm_arguments(const ArgumentsContext& context, const Json& version_json);

using VersionTriple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// Up to three '.'-separated runs of ASCII digits from the first digit on: 1.18.2-40.1.0 -> (1,18,2).
std::optional<VersionTriple> split_version_numbers(std::string_view text);

// Every item of the profile's libraries, then every item of the version's.
std::vector<const Json*> collect_library_values(const Json* profile_libraries, const Json* version_libraries);

// Class path arguments ("-cp", joined entries) and main class.
std::pair<std::vector<std::string>, std::optional<std::string>> build_classpath(const ArgumentsContext& context,
                                                                                const Json& version_json,
                                                                                const Json* loader_profile);

// The text split at every single space; every piece kept, empty ones included.
std::vector<Json> split_argument_string(std::string_view text);

std::vector<std::string> build_game_arguments(const ArgumentsContext& context, const Json& version_json,
                                              const Json* loader_profile);

LaunchArguments build_launch_arguments(const ArgumentsContext& context, const Json& version_json,
                                       const Json* loader_profile);

// The loader profile's own "arguments": game strings unchanged, JVM strings with "${version_name}",
// "${library_directory}" ("{loader_dir}/libraries") and "${classpath_separator}" filled, and "mainClass".
ProfileArguments read_profile_arguments(std::string_view loader_dir, std::string_view os_name,
                                        const Json* loader_profile, std::string_view version_name);

}  // namespace mcl
