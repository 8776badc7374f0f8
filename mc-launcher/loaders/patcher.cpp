/*
 * Runs the processors of an install profile, which are Java programs started one after another as
 * child processes. For each one that applies to the client, run_install_processors resolves the
 * jar, arguments and class path to files, reads the main class from the jar's manifest, then
 * starts the program and waits for it to end. Arguments pass through token substitution first and
 * coordinate resolution second, because a substituted value may itself be a bracketed coordinate.
 * A processor that can't be prepared is reported as an event and skipped, while cancellation and
 * process errors end the run. processors_already_applied is a separate check of files on disk.
 */
#include "mc-launcher/loaders/patcher.hpp"

#include <cstdint>
#include <set>
#include <utility>

#include <asio/this_coro.hpp>

#include "core/process/process.hpp"
#include "core/text/utf8.hpp"
#include "mc-launcher/loaders/loader_common.hpp"
#include "mc-launcher/minecraft/maven.hpp"
#include "platform/process/process.hpp"

namespace mcl {
namespace {

constexpr std::string_view kManifestEntry = "META-INF/MANIFEST.MF";
// The trailing space is part of the key, so the class name starts right after the match.
constexpr std::string_view kMainClassKey = "Main-Class: ";

// Drops the characters wherever they occur, not just at the ends: "{ROOT}/x" without "{}" becomes
// "ROOT/x".
std::string without_any_of(std::string_view text, std::string_view removed) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (removed.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

// A processor runs on the client unless its "sides" is an array without the text "client".
bool runs_on_client(const Json& processor) {
  const Json* sides = array_member(processor, "sides");
  if (sides == nullptr) return true;
  for (const auto& side : *sides) {
    if (side.is_string() && side.get_ref<const std::string&>() == "client") return true;
  }
  // An empty array ends here too, so it excludes the client, unlike a missing "sides".
  return false;
}

// Whatever the reason a coordinate has no location, the caller gets the same unsafe_coordinate
// error.
std::expected<std::string, LauncherError> library_file(std::string_view root, std::string_view coordinate) {
  auto location = library_location(root, coordinate);
  if (!location) return std::unexpected(unsafe_coordinate());
  return std::move(location->file);
}

// For failures that must not stop the run: the error goes out as an event and the caller carries
// on.
void report(const EventSender& events, LauncherError error) {
  events.send(LauncherEvent::part_error(std::move(error)));
}

}  // namespace

// Fills only the root, loader name and events; the other members keep their defaults. The root
// gets forward slashes because "/libraries" is appended to it later.
ProcessorContext new_processor_context(std::string_view root, std::string loader_name, EventSender events) {
  ProcessorContext context;
  context.root = to_forward_slashes(root);
  context.loader_name = std::move(loader_name);
  context.events = std::move(events);
  return context;
}

// Any loader name other than "forge" is treated as NeoForge, and `legacy_line` matters only there.
std::string_view main_artifact_prefix(std::string_view loader_name, bool legacy_line) {
  if (loader_name == "forge") return "net.minecraftforge:forge";
  return legacy_line ? "net.neoforged:forge" : "net.neoforged:neoforge";
}

// Returns the full coordinate of the first match in list order, so "net.neoforged:forge" finds
// "net.neoforged:forge:1.20.1-47.1.106". The result is empty when nothing matches.
std::string main_artifact_name(const Json& profile, std::string_view prefix) {
  const Json* libraries = array_member(profile, "libraries");
  if (libraries == nullptr) return {};
  for (const auto& library : *libraries) {
    const std::string* name = string_member(library, "name");
    if (name != nullptr && name->starts_with(prefix)) return *name;
  }
  return {};
}

// The profile's own "path" wins; the library list is searched only when it is missing.
std::string client_data_coordinate(const Json& profile, std::string_view prefix) {
  if (const std::string* path = string_member(profile, "path")) return *path;
  return main_artifact_name(profile, prefix);
}

std::optional<std::string> client_data_path(std::string_view root, std::string_view coordinate) {
  auto location = library_location(root, coordinate, "-clientdata", ".lzma");
  if (!location) return std::nullopt;
  return std::move(location->file);
}

std::expected<std::string, LauncherError> substitute_processor_tokens(const ProcessorContext& context,
                                                                      std::string_view argument, const Json& profile,
                                                                      const ProcessorParams& params,
                                                                      bool legacy_line) {
  // The whole argument, without braces, is looked up as a data key, so a hit replaces the entire
  // argument. "{ROOT}/x" gives the key "ROOT/x", which normally misses and falls through to the
  // replacements below.
  const std::string key = without_any_of(argument, "{}");
  if (const Json* data = json_member(profile, "data"); data != nullptr && data->is_object()) {
    if (const auto entry = data->find(key); entry != data->end()) {
      // BINPATCH is the exception among data keys: its value in the profile is ignored, and the
      // argument becomes the path of the client data file kept beside the main artifact.
      if (key != "BINPATCH") return string_or_empty(*entry, "client");
      const std::string coordinate =
          client_data_coordinate(profile, main_artifact_prefix(context.loader_name, legacy_line));
      auto path = client_data_path(context.root, coordinate);
      if (!path) return std::unexpected(unsafe_coordinate());
      return std::move(*path);
    }
  }
  // Tokens here may stand inside a longer argument: with root "/games/mc", "{LIBRARY_DIR}/a.jar"
  // becomes "/games/mc/libraries/a.jar". Unknown tokens are left as they are.
  std::string out(argument);
  replace_all(out, "{SIDE}", "client");
  replace_all(out, "{ROOT}", context.root);
  replace_all(out, "{MINECRAFT_JAR}", params.client_jar_path);
  replace_all(out, "{MINECRAFT_VERSION}", params.minecraft_version);
  replace_all(out, "{INSTALLER}", params.installer_path);
  replace_all(out, "{LIBRARY_DIR}", context.root + "/libraries");
  return out;
}

// Only the first character decides. "[a.b:c:1]" loses its brackets and becomes the file of
// a.b:c:1, while other text is returned unchanged.
std::expected<std::string, LauncherError> resolve_maven_arg(std::string_view root, std::string_view text) {
  if (!text.starts_with('[')) return std::string(text);
  return library_file(root, without_any_of(text, "[]"));
}

// Keeps the order of the arguments and skips elements that are not strings. The first argument
// that can't be resolved fails the whole list, so a processor never starts with an argument
// missing for that reason.
std::expected<std::vector<std::string>, LauncherError> map_processor_args(const Json& args,
                                                                          const ProcessorContext& context,
                                                                          const Json& profile,
                                                                          const ProcessorParams& params,
                                                                          bool legacy_line) {
  std::vector<std::string> out;
  if (!args.is_array()) return out;
  for (const auto& arg : args) {
    if (!arg.is_string()) continue;
    auto substituted =
        substitute_processor_tokens(context, arg.get_ref<const std::string&>(), profile, params, legacy_line);
    if (!substituted) return std::unexpected(std::move(substituted.error()));
    auto resolved = resolve_maven_arg(context.root, *substituted);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    out.push_back(std::move(*resolved));
  }
  return out;
}

// Class path entries are bare coordinates, so they go straight to library_file without token or
// bracket handling.
std::expected<std::vector<std::string>, LauncherError> map_processor_classpath(const Json& classpath,
                                                                               std::string_view root) {
  std::vector<std::string> out;
  if (!classpath.is_array()) return out;
  for (const auto& entry : classpath) {
    if (!entry.is_string()) continue;
    auto file = library_file(root, entry.get_ref<const std::string&>());
    if (!file) return std::unexpected(std::move(file.error()));
    out.push_back(std::move(*file));
  }
  return out;
}

void dedup_strings(std::vector<std::string>& texts) {
  std::set<std::string> seen;
  // Keeps the first occurrence of each text, in order. `seen` is captured by reference because the
  // algorithm may copy the predicate, and the copies must share one set.
  std::erase_if(texts, [&seen](const std::string& text) { return !seen.insert(text).second; });
}

// Takes as outputs the client values of the data entries that client processors name in their
// arguments, and requires a file on disk for each. One missing file gives false; when no outputs
// are collected, the answer is true.
bool processors_already_applied(const ProcessorContext& context, const Json& profile) {
  std::vector<std::string> outputs;
  const Json* processors = array_member(profile, "processors");
  const Json* data = json_member(profile, "data");
  if (processors != nullptr && data != nullptr && data->is_object()) {
    for (const auto& processor : *processors) {
      if (!runs_on_client(processor)) continue;
      const Json* args = array_member(processor, "args");
      if (args == nullptr) continue;
      for (const auto& arg : *args) {
        if (!arg.is_string()) continue;
        const std::string key = without_any_of(arg.get_ref<const std::string&>(), "{}");
        // Skipped because its argument resolves to the client data file, not to the value in the
        // profile.
        if (key == "BINPATCH") continue;
        const auto entry = data->find(key);
        // Plain arguments such as "--task" normally have no data entry and say nothing about
        // files.
        if (entry == data->end()) continue;
        if (const std::string* value = string_member(*entry, "client")) outputs.push_back(*value);
      }
    }
  }
  dedup_strings(outputs);
  for (const auto& output : outputs) {
    // A value that is no coordinate (or leaves the folder) names nothing on disk: the processors run.
    const auto location = library_location(context.root, without_any_of(output, "[]"));
    if (!location || !exists_no_follow(location->file)) return false;
  }
  return true;
}

std::optional<std::string> main_class_of_manifest(std::string_view manifest) {
  const auto key = manifest.find(kMainClassKey);
  if (key == std::string_view::npos) return std::nullopt;
  const std::string_view rest = manifest.substr(key + kMainClassKey.size());
  // The name ends at a line break or at a repeated key, whichever comes first. A search that finds
  // nothing yields npos, the largest value, so min ignores it: in "a.B\r\n" the results are 3 and
  // npos, giving "a.B". If both are npos, the rest of the text is taken.
  const std::size_t end = std::min(rest.find_first_of("\r\n"), rest.find(kMainClassKey));
  return std::string(rest.substr(0, end));
}

// Success means that the loop reached its end, not that each processor worked: skipped processors
// and non-zero exit codes are visible only as events. `context`, `profile` and `params` are held
// by reference across suspensions and must outlive the task.
core::Task<std::expected<void, LauncherError>> run_install_processors(const ProcessorContext& context,
                                                                      const Json& profile,
                                                                      const ProcessorParams& params,
                                                                      bool legacy_line) {
  using Result = std::expected<void, LauncherError>;
  const Json* processors = array_member(profile, "processors");
  if (processors == nullptr) co_return Result{};
  auto executor = co_await asio::this_coro::executor;
  // Stands in for a missing "args" or "classpath", which then maps to an empty list instead of an
  // error.
  const Json none = Json::array();

  for (const Json& processor : *processors) {
    if (context.cancel.is_cancelled()) co_return std::unexpected(LauncherError::aborted());
    if (!runs_on_client(processor)) continue;

    // Where its jar and class path lie, and its arguments; a coordinate that leaves the libraries folder
    // leaves the processor out.
    auto jar = library_file(context.root, string_or_empty(processor, "jar"));
    if (!jar) {
      report(context.events, std::move(jar.error()));
      continue;
    }
    const Json* args_member = array_member(processor, "args");
    auto args = map_processor_args(args_member ? *args_member : none, context, profile, params, legacy_line);
    if (!args) {
      report(context.events, std::move(args.error()));
      continue;
    }
    const Json* classpath_member = array_member(processor, "classpath");
    auto classpath = map_processor_classpath(classpath_member ? *classpath_member : none, context.root);
    if (!classpath) {
      report(context.events, std::move(classpath.error()));
      continue;
    }

    // Its main class, from the jar's manifest.
    auto manifest = co_await read_jar_entry(*jar, std::string(kManifestEntry));
    // Only an error of kind Process ends the run here. Other read errors, a missing manifest and a
    // manifest without the key all leave main_class empty, and just this processor is dropped
    // below.
    if (!manifest && manifest.error().kind() == LauncherError::Process) {
      co_return std::unexpected(std::move(manifest.error()));
    }
    std::optional<std::string> main_class;
    if (manifest && manifest->has_value()) {
      main_class = main_class_of_manifest(core::text::to_utf8_lossy(**manifest));
    }
    if (!main_class) {
      report(context.events, LauncherError::loader("Impossible de déterminer la classe principale dans le JAR: " + *jar));
      continue;
    }

    // The processor's own jar comes first, so its classes take precedence over those of its
    // dependencies.
    std::vector<std::string> entries{*jar};
    entries.insert(entries.end(), classpath->begin(), classpath->end());
    platform::ProcessSpec spec;
    spec.program = params.java_path;
    // Java treats everything after the class name as arguments of the program, so the class path
    // must come before it and the processor's arguments after.
    spec.arguments = {"-classpath", join(entries, context.classpath_separator), std::move(*main_class)};
    spec.arguments.insert(spec.arguments.end(), std::make_move_iterator(args->begin()),
                          std::make_move_iterator(args->end()));
    spec.environment = platform::current_environment();
    spec.stdout_mode = platform::Stdio::Pipe;
    spec.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::spawn(spec);
    if (!child) co_return std::unexpected(LauncherError::process(child.error().message()));

    // Standard output, then standard error, each relayed as it comes.
    auto relay = [events = context.events](std::string text) {
      events.send(LauncherEvent::InstallerOutput{std::move(text)});
    };
    // Set up before the wait: a child blocks once it fills a pipe that nobody reads, and the wait
    // would then not end.
    core::OutputRelays output(executor, *child, std::move(relay));
    const core::ChildExit end = co_await core::wait_or_kill(*child, context.cancel);
    // Drained before the outcome is examined, so that output from a failed or cancelled processor
    // is relayed too.
    co_await output.drain(*context.clock, context.drain_limit);
    // Checked before the exit code, since the code of a killed child says nothing about the
    // processor's own work.
    if (end.cancelled) co_return std::unexpected(LauncherError::aborted());
    if (!end.code) co_return std::unexpected(LauncherError::process(end.code.error().message()));
    // A non-zero code is only reported, and the next processor still runs. The cast shows the code
    // as signed, so 4294967295 reads as -1.
    if (*end.code != 0) {
      report(context.events, LauncherError::loader("Le patcher Forge s'est terminé avec le code " +
                                                   std::to_string(static_cast<std::int32_t>(*end.code))));
    }
  }
  co_return Result{};
}

}  // namespace mcl
