#pragma once
// The processors of a Forge or NeoForge install profile: small Java programs, named by maven coordinate in the
// profile's "processors" list, that turn the vanilla client jar and the downloaded libraries into files the
// loader needs. An installer calls `processors_already_applied` first and, when some output is missing,
// `run_install_processors`, which starts the client-side processors one after the other as child Java
// processes, relays what they print and reports those that fail.
//
// A processor argument is a member of the profile's "data" table in braces ("{BINPATCH}"), a text with
// built-in tokens ("{ROOT}/libraries/x"), or a maven coordinate in square brackets ("[a:b:1@zip]"); the
// coordinate forms become paths below "<root>/libraries", and a coordinate whose path would leave that folder
// is refused.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/minecraft/platform_profile.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

struct ProcessorContext {
  std::string root;         // the loader folder, '/' separators
  std::string loader_name;  // "forge" or "neoforge"
  EventSender events;
  // Set by the installers after new_processor_context: the target platform's class-path separator, the
  // launch's cancellation (it kills a running processor), and how long a processor's pipes are still read once
  // it has ended.
  std::string classpath_separator = host_platform().classpath_separator;
  core::CancellationToken cancel;
  std::chrono::nanoseconds drain_limit = std::chrono::seconds(2);
  core::Clock* clock = &core::real_clock();
};

// `root` with every '\' turned into '/'.
ProcessorContext new_processor_context(std::string_view root, std::string loader_name, EventSender events);

struct ProcessorParams {
  std::string java_path;          // the Java executable every processor runs with
  std::string client_jar_path;    // "{MINECRAFT_JAR}"
  std::string version_json_path;  // the vanilla version JSON
  std::string minecraft_version;  // "{MINECRAFT_VERSION}"
  std::string installer_path;     // "{INSTALLER}": the installer jar
};

// The prefix that names a loader's main artifact among the profile's libraries: "net.minecraftforge:forge" for
// "forge", else "net.neoforged:forge" on the legacy line and "net.neoforged:neoforge" on the current one.
std::string_view main_artifact_prefix(std::string_view loader_name, bool legacy_line);

// The "name" of the first element of the profile's "libraries" that begins with `prefix`; empty when none does.
std::string main_artifact_name(const Json& profile, std::string_view prefix);

// The coordinate of the loader's client patch data: the profile's "path" text, else the main artifact name.
std::string client_data_coordinate(const Json& profile, std::string_view prefix);

// Where the client patch data of `coordinate` lies: "<root>/libraries/<dir>/<artifact>-<version>[-<classifier>]
// -clientdata.lzma". The installers write it there and "{BINPATCH}" names it. nullopt for a coordinate whose
// path would leave the libraries folder.
std::optional<std::string> client_data_path(std::string_view root, std::string_view coordinate);

// One argument with its data member or built-in tokens replaced:
// - the argument without its braces names a member of "data": "BINPATCH" gives the client data path, any other
//   member its "client" text as it stands (empty when that is no text);
// - otherwise "{SIDE}", "{ROOT}", "{MINECRAFT_JAR}", "{MINECRAFT_VERSION}", "{INSTALLER}" and "{LIBRARY_DIR}"
//   are replaced, each everywhere, in that order.
// A BINPATCH coordinate that would leave the libraries folder is `unsafe_coordinate`.
std::expected<std::string, LauncherError> substitute_processor_tokens(const ProcessorContext& context,
                                                                      std::string_view argument, const Json& profile,
                                                                      const ProcessorParams& params, bool legacy_line);

// A text beginning with '[': every '[' and ']' removed, the rest read as a maven coordinate and turned into
// "<root>/libraries/<dir>/<file>" (`unsafe_coordinate` when that would leave the folder). Anything else as it is.
std::expected<std::string, LauncherError> resolve_maven_arg(std::string_view root, std::string_view text);

// `substitute_processor_tokens` then `resolve_maven_arg` for every text element of `args` (others dropped).
std::expected<std::vector<std::string>, LauncherError> map_processor_args(const Json& args,
                                                                          const ProcessorContext& context,
                                                                          const Json& profile,
                                                                          const ProcessorParams& params,
                                                                          bool legacy_line);

// "<root>/libraries/<dir>/<file>" for every text element of `classpath`, read as a coordinate as it stands.
std::expected<std::vector<std::string>, LauncherError> map_processor_classpath(const Json& classpath,
                                                                               std::string_view root);

// Removes the repeats of a text, keeping the first one and the order.
void dedup_strings(std::vector<std::string>& texts);

// True when every output the client processors declare is on disk: each "client" text of a "data" member that a
// client processor's argument names (BINPATCH aside), with its brackets removed, read as a coordinate below
// "<root>/libraries", exists (anything there counts). A value that is no coordinate names a path that does not
// exist, so such a profile always runs its processors. True when nothing is declared.
bool processors_already_applied(const ProcessorContext& context, const Json& profile);

// The main class of a jar manifest: the text after the first "Main-Class: ", up to the first line end (CR, LF or
// CRLF), a further "Main-Class: " or the end. Not trimmed; may be empty. nullopt without "Main-Class: ".
std::optional<std::string> main_class_of_manifest(std::string_view manifest);

// Runs the client processors of `profile` in order (those whose "sides" is an array without "client" are
// passed over). For each: its jar and class path below "<root>/libraries", its arguments mapped, the main class
// read from its jar's manifest, then `java_path -classpath <jar><sep><class path...> <main class> <args...>`
// with the launcher's environment, its output relayed as InstallerOutput events.
// Reported as Error events, the run going on with the next processor:
// - a jar, class path entry or argument whose coordinate leaves the libraries folder: `unsafe_coordinate`;
// - no readable manifest or no "Main-Class: ": Loader "Impossible de déterminer la classe principale dans le
//   JAR: <jar path>";
// - an exit code other than 0: Loader "Le patcher Forge s'est terminé avec le code <code>" (a processor killed
//   by signal N reports 128 + N).
// The run fails (no further processor starts) when a processor cannot be started or waited for
// (LauncherError::Process with the system's text), when reading a manifest fails on the blocking pool
// (Process), or when the launch is cancelled: the running processor is then killed and the run ends with
// Aborted. `context`, `profile` and `params` must outlive the task.
core::Task<std::expected<void, LauncherError>> run_install_processors(const ProcessorContext& context,
                                                                      const Json& profile,
                                                                      const ProcessorParams& params,
                                                                      bool legacy_line);

}  // namespace mcl
