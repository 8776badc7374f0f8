#pragma once
// Keeping the game's credentials off its visible command line.
//
// On Linux any local user can read a process's command line. Java 9 and newer read arguments from a file
// named on the command line as "@<path>", so the arguments that carry the Minecraft access token or the
// launch token ("-Dlauncher.token=...") go through such a file instead: the command line keeps the arguments
// before the first secret one and ends with "@<file>", the file holds that argument and every one after it,
// so the game receives exactly the same argument list. The Java launcher expands "@<file>" only before the
// main class, so when the first secret comes after it (the access token among the game arguments), the file
// starts at the main class instead. The file has mode 0600 and is removed when the game ends.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mc-launcher/types/launch_options.hpp"

namespace mcl {

// The system property that carries the launch token.
inline constexpr std::string_view kLaunchTokenProperty = "-Dlauncher.token=";

// The feature version of a Java version text: "1.8.0_402" -> 8, "17.0.15" -> 17, "21" -> 21, "22-ea" -> 22.
std::optional<unsigned> parse_java_feature_version(std::string_view version);

// The feature version of the runtime a Java executable belongs to, read from the "release" file of its home
// (the executable's folder's parent, links resolved; a name without '/' is looked up in PATH). None when it
// cannot be told.
std::optional<unsigned> java_feature_version(const std::filesystem::path& java_executable);

// Index of the first argument that carries a credential: one containing the account's (non-empty) access
// token, or one starting with "-Dlauncher.token=".
std::optional<std::size_t> first_secret_argument(std::span<const std::string> arguments, const LaunchAccount& account);

// The text of a Java argument file holding `arguments`, one per line, each in double quotes with '\\', '"',
// and the line-breaking characters escaped, so every argument (empty ones included) reads back unchanged.
std::string java_argument_file_text(std::span<const std::string> arguments);

// The values of "-Dlauncher.token=" arguments (non-empty ones), for redaction.
std::vector<std::string> launch_token_values(std::span<const std::string> arguments);

// A Java argument file on disk, removed when the object goes away (or at remove()).
class JavaArgumentFile {
 public:
  // Creates a new file of mode 0600 with `arguments` in `folder` (created refusing to follow a link and
  // refusing an existing name), under a random name.
  static std::expected<JavaArgumentFile, std::error_code> create(const std::filesystem::path& folder,
                                                                 std::span<const std::string> arguments);

  JavaArgumentFile(JavaArgumentFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  JavaArgumentFile& operator=(JavaArgumentFile&& other) noexcept;
  JavaArgumentFile(const JavaArgumentFile&) = delete;
  JavaArgumentFile& operator=(const JavaArgumentFile&) = delete;
  ~JavaArgumentFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  void remove() noexcept;

 private:
  explicit JavaArgumentFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Where argument files go: $XDG_RUNTIME_DIR when it names an absolute folder (private to the user), else the
// system temporary folder.
std::filesystem::path java_argument_file_folder();

// The command line of the game: `arguments` unchanged when no argument carries a credential or the runtime
// is older than Java 9 (or its version is unknown), else the arguments before the split followed by
// "@<file>", with `file` holding the rest. The split is the first secret argument, or the main class
// (`main_class_index`, the main class's position in `arguments`) when that comes first.
struct GameArguments {
  std::vector<std::string> command_line;
  std::optional<JavaArgumentFile> file;
};
std::expected<GameArguments, std::error_code> protect_game_arguments(
    std::vector<std::string> arguments, const LaunchAccount& account, std::optional<unsigned> java_version,
    const std::filesystem::path& folder, std::optional<std::size_t> main_class_index = std::nullopt);

}  // namespace mcl
