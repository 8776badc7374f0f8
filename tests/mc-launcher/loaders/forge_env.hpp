#pragma once
// Forge and NeoForge tests: installer jars built in the test, the loopback Forge services, and complete
// installations (installer, libraries on the mirrors, processors) published on them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/archive.hpp"
#include "core/crypto/crypto.hpp"
#include "mc-launcher/loaders/loader_common.hpp"
#include "mc-launcher/minecraft/maven.hpp"
#include "tests/mc-launcher/loaders/loader_env.hpp"
#include "tests/support/forge_services_fake.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl::testing {

using testsupport::ForgeServicesFake;
using Mirror = ForgeServicesFake::Mirror;
using JarEntries = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kFakeProcessorJar = FAKE_PROCESSOR_JAR;

inline LoaderServices forge_loader_services(const ForgeServicesFake& forge) {
  LoaderServices services;
  services.forge_files_base = forge.forge_files_base();
  services.forge_maven_base = forge.forge_maven_base();
  services.neoforge_maven_base = forge.neoforge_maven_base();
  services.creeperhost_maven_base = forge.creeperhost_maven_base();
  services.mojang_libraries_base = forge.mojang_libraries_base();
  services.maven_central_base = forge.maven_central_base();
  return services;
}

inline std::string md5_hex(std::string_view bytes) { return core::crypto::to_hex(core::crypto::md5(bytes)); }
inline std::string sha1_hex(std::string_view bytes) { return core::crypto::to_hex(core::crypto::sha1(bytes)); }

// An installer jar: "install_profile.json" first, then `entries`.
inline std::string installer_jar(const Json& install_profile, const JarEntries& entries = {}) {
  JarEntries all{{"install_profile.json", install_profile.dump()}};
  all.insert(all.end(), entries.begin(), entries.end());
  return testsupport::make_stored_zip(all);
}

// "<maven dir>/<file>" of a coordinate (as the installers lay libraries out).
inline std::string maven_relative(std::string_view coordinate, std::optional<std::string_view> suffix = std::nullopt,
                                  std::optional<std::string_view> extension = std::nullopt) {
  const MavenPath path = maven_path(coordinate, suffix, extension);
  return path.dir + "/" + path.file;
}

// A small jar of its own for a library (its bytes name it).
inline std::string library_jar(std::string_view coordinate) {
  return testsupport::make_stored_zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"},
                                       {"library.txt", std::string(coordinate)}});
}

// The fake processor compiled at build time (its manifest ends its lines with CR LF).
inline std::string processor_jar() { return read_all(std::string(kFakeProcessorJar)); }

// The same classes with the manifest `manifest`.
inline std::string processor_jar_with_manifest(std::string manifest) {
  auto reader = core::archive::Reader::open(std::string(kFakeProcessorJar));
  JarEntries entries;
  for (std::size_t i = 0; reader && i < reader->size(); ++i) {
    const auto& entry = reader->entry(i);
    if (entry.kind != core::archive::EntryKind::File) continue;
    if (entry.name == "META-INF/MANIFEST.MF") {
      entries.emplace_back(entry.name, manifest);
    } else if (auto bytes = reader->read(i)) {
      entries.emplace_back(entry.name, std::move(*bytes));
    }
  }
  return testsupport::make_stored_zip(entries);
}

// ---- Complete installations -------------------------------------------------------------------------------

inline constexpr std::string_view kProcessor = "org.ambervale.test:processor:1.0.0";
inline constexpr std::string_view kProcessorSupport = "org.ambervale.test:processor-support:1.0.0";

// A library the mirrors serve, and where.
struct ServedLibrary {
  std::string coordinate;
  std::string bytes;
  Mirror mirror = Mirror::NeoForge;
};

// One loader build ready to publish: its installer jar and everything the installation fetches.
struct LoaderRelease {
  std::string build;
  bool neoforge = false;
  bool legacy_line = true;  // NeoForge only
  std::string jar;
  Json version;  // the version JSON inside the jar
  std::vector<ServedLibrary> libraries;
  // Files below "<root>/libraries" the installation leaves: extracted from the jar, fetched, made by processors.
  std::vector<std::string> extracted;
  std::vector<std::string> outputs;
  bool processors_run_every_time = false;  // a data value that is no coordinate
};

// The client processor of the releases below: reports its arguments and creates the PATCHED output; a
// server-only processor that would fail comes before it.
inline Json release_processors(bool with_literal) {
  Json args = {"--side",      "{SIDE}",   "--binpatch", "{BINPATCH}", "--minecraft-jar", "{MINECRAFT_JAR}",
               "--version",   "{MINECRAFT_VERSION}", "--installer", "{INSTALLER}", "--out", "{PATCHED}"};
  if (with_literal) {
    args.push_back("--mcp");
    args.push_back("{MCP_VERSION}");
  }
  return Json::array({
      {{"sides", {"server"}}, {"jar", kProcessor}, {"args", {"--exit", "9"}}},
      {{"jar", kProcessor}, {"classpath", {kProcessorSupport}}, {"args", args}},
  });
}

inline Json release_data(const std::string& main_coordinate, bool with_literal) {
  Json data = {
      {"BINPATCH", {{"client", "/data/client.lzma"}, {"server", "/data/server.lzma"}}},
      {"PATCHED", {{"client", "[" + main_coordinate + ":client]"}}},
  };
  if (with_literal) data["MCP_VERSION"] = {{"client", "'20230612.114412'"}};
  return data;
}

inline std::vector<ServedLibrary> processor_libraries() {
  return {{std::string(kProcessor), processor_jar(), Mirror::NeoForge},
          {std::string(kProcessorSupport), library_jar(kProcessorSupport), Mirror::Mojang}};
}

// Forge, current layout: "path", the version JSON in "version.json", the main artifact and the client data in
// the jar, processors (with a data value that is no coordinate when `with_literal`).
inline LoaderRelease forge_current_release(std::string build = "1.20.1-47.2.0", bool with_literal = true,
                                           std::string main_class = "cpw.mods.bootstraplauncher.BootstrapLauncher") {
  const std::string main = "net.minecraftforge:forge:" + build;
  LoaderRelease release;
  release.build = build;
  release.version = {
      {"id", "1.20.1-forge-" + build.substr(build.find('-') + 1)},
      {"inheritsFrom", "1.20.1"},
      {"type", "release"},
      {"mainClass", main_class},
      {"arguments", {{"game", {"--launchTarget", "forgeclient"}}, {"jvm", Json::array()}}},
      {"libraries",
       {{{"name", main}, {"downloads", {{"artifact", {{"url", ""}, {"size", 5}}}}}},
        {{"name", "org.ambervale.forge:loader-support:1.0.0"}}}},
  };
  Json profile = {
      {"spec", 1},
      {"profile", "forge"},
      {"version", release.version["id"]},
      {"path", main},
      {"minecraft", "1.20.1"},
      {"json", "/version.json"},
      {"data", release_data(main, with_literal)},
      {"processors", release_processors(with_literal)},
      {"libraries", {{{"name", kProcessor}}, {{"name", kProcessorSupport}}}},
  };
  const std::string main_dir = "maven/" + maven_path(main).dir + "/";
  release.jar = installer_jar(profile, {{"version.json", release.version.dump()},
                                        {main_dir + "forge-" + build + ".jar", library_jar(main)},
                                        {main_dir + "forge-" + build + "-universal.jar", library_jar(main + ":universal")},
                                        {"data/client.lzma", "client patch data"}});
  release.libraries = processor_libraries();
  release.libraries.push_back({"org.ambervale.forge:loader-support:1.0.0", library_jar("loader-support"), Mirror::NeoForge});
  release.extracted = {maven_relative(main), maven_relative(main + ":universal"),
                       maven_relative(main, "-clientdata", ".lzma")};
  release.outputs = {maven_relative(main + ":client")};
  release.processors_run_every_time = with_literal;
  return release;
}

// Forge, old layout: the profile under "install" with "filePath", the version JSON under "versionInfo", no
// processors.
inline LoaderRelease forge_old_release(std::string build = "1.20.1-47.1.0") {
  const std::string main = "net.minecraftforge:forge:" + build;
  LoaderRelease release;
  release.build = build;
  release.version = {
      {"id", "1.20.1-forge" + build},
      {"inheritsFrom", "1.20.1"},
      {"mainClass", "net.minecraft.launchwrapper.Launch"},
      {"minecraftArguments", "--tweakClass net.minecraftforge.fml.common.launcher.FMLTweaker"},
      {"libraries", {{{"name", main}}, {{"name", "org.ambervale.forge:legacy-support:1.0.0"}}}},
  };
  const std::string universal = "forge-" + build + "-universal.jar";
  const Json profile = {
      {"install", {{"profileName", "Forge"}, {"path", main}, {"filePath", universal}, {"minecraft", "1.20.1"}}},
      {"versionInfo", release.version},
  };
  release.jar = installer_jar(profile, {{universal, library_jar(main)}});
  release.libraries = {{"org.ambervale.forge:legacy-support:1.0.0", library_jar("legacy-support"), Mirror::CreeperHost}};
  release.extracted = {maven_relative(main)};
  return release;
}

// NeoForge on the legacy line ("path" names net.neoforged:forge) or the current one (no "path": the client data
// is named after the first net.neoforged:neoforge library, which the mirrors serve).
inline LoaderRelease neoforge_release(bool legacy_line) {
  LoaderRelease release;
  release.neoforge = true;
  release.legacy_line = legacy_line;
  release.build = legacy_line ? "1.20.1-47.1.106" : "20.1.5";
  const std::string main = legacy_line ? "net.neoforged:forge:" + release.build
                                       : "net.neoforged:neoforge:" + release.build + ":universal";
  release.version = {
      {"id", legacy_line ? "1.20.1-forge-47.1.106" : "neoforge-20.1.5"},
      {"inheritsFrom", "1.20.1"},
      {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
      {"libraries", {{{"name", "org.ambervale.neoforge:loader-support:1.0.0"}}}},
  };
  Json profile = {
      {"json", "data/version.json"},
      {"data", release_data(legacy_line ? main : "net.neoforged:neoforge:" + release.build, false)},
      {"processors", release_processors(false)},
      {"libraries", {{{"name", kProcessor}}, {{"name", kProcessorSupport}}, {{"name", main}}}},
  };
  JarEntries entries{{"version.json", release.version.dump()}, {"data/client.lzma", "client patch data"}};
  if (legacy_line) {
    profile["path"] = main;
    entries.emplace_back("maven/" + maven_relative(main), library_jar(main));
  }
  release.jar = installer_jar(profile, entries);
  release.libraries = processor_libraries();
  release.libraries.push_back({"org.ambervale.neoforge:loader-support:1.0.0", library_jar("neo-support"), Mirror::MavenCentral});
  if (!legacy_line) release.libraries.push_back({main, library_jar(main), Mirror::ForgeMaven});
  release.extracted = {legacy_line ? maven_relative(main) : maven_relative(main),
                       maven_relative(main, "-clientdata", ".lzma")};
  release.outputs = {maven_relative((legacy_line ? main : "net.neoforged:neoforge:" + release.build) + ":client")};
  return release;
}

// Publishes the release: Forge's maven metadata (`listed` builds for 1.20.1, the release's when empty), the
// release as the latest promotion, its meta document with `digest` for the installer (the jar's MD5 when not
// given) and the jar; or NeoForge's version lists and its installer. The libraries go on their mirrors.
inline void publish(ForgeServicesFake& forge, const LoaderRelease& release, std::optional<std::string> digest = {},
                    std::vector<std::string> listed = {}) {
  if (release.neoforge) {
    forge.put_json(ForgeServicesFake::neoforge_versions_path(true),
                   {{"versions", release.legacy_line ? Json{"1.19.2-43.3.0", release.build} : Json::array()}});
    forge.put_json(ForgeServicesFake::neoforge_versions_path(false),
                   {{"versions", release.legacy_line ? Json{"20.4.1"} : Json{"20.1.2", release.build, "20.10.1"}}});
    forge.put(ForgeServicesFake::neoforge_installer_path(release.legacy_line, release.build), release.jar);
  } else {
    if (listed.empty()) listed = {release.build};
    forge.put_json(ForgeServicesFake::forge_metadata_path(), {{"1.20.1", listed}, {"1.19.4", {"1.19.4-45.1.0"}}});
    forge.put_json(ForgeServicesFake::promotions_path(),
                   {{"promos", {{"1.20.1-latest", release.build.substr(release.build.find('-') + 1)}}}});
    forge.put_json(ForgeServicesFake::forge_meta_path(release.build),
                   {{"classifiers",
                     {{"installer", {{"jar", digest.value_or(md5_hex(release.jar))}, {"txt", "unused"}}},
                      {"universal", {{"jar", "0000"}}}}}});
    forge.put(ForgeServicesFake::forge_artifact_path(release.build, "installer", "jar"), release.jar);
  }
  for (const auto& library : release.libraries) {
    forge.put(ForgeServicesFake::library_path(library.mirror, maven_relative(library.coordinate)), library.bytes);
  }
}

// Where a release's installer jar lies below the loader folder.
inline std::string installer_relative(const LoaderRelease& release) {
  if (release.neoforge) return "libraries/net/neoforged/installer/neoForge-" + release.build + "-installer.jar";
  return "libraries/net/minecraftforge/installer/forge-" + release.build + "-installer.jar";
}

// The InstallerOutput events joined.
inline std::string installer_output(const Recorded& recorded) {
  std::string out;
  for (const auto& e : recorded.events) {
    if (const auto* o = e.get_if<LauncherEvent::InstallerOutput>()) out += o->line;
  }
  return out;
}

// The Error events' display texts. The installers only report failures (the launch goes on or ends with its own
// Error), so an Error that would end the launch shows as "[ends launch] " and its text.
inline std::vector<std::string> error_events(const Recorded& recorded) {
  std::vector<std::string> out;
  for (const auto& e : recorded.events) {
    if (const auto* error = e.get_if<LauncherEvent::Error>()) {
      out.push_back((e.origin == LauncherEvent::Origin::Part ? "" : "[ends launch] ") + error->error.display());
    }
  }
  return out;
}

// The Status events' texts.
inline std::vector<std::string> status_events(const Recorded& recorded) {
  std::vector<std::string> out;
  for (const auto& e : recorded.events) {
    if (const auto* status = e.get_if<LauncherEvent::Status>()) out.push_back(status->message);
  }
  return out;
}

// ---- Running an installer ---------------------------------------------------------------------------------

// A data folder with the vanilla 1.20.1 client jar and JSON, the loopback Forge services, and installations of
// Forge or NeoForge into "<data>/./loader/<kind>" run through the dispatch.
class ForgeInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(forge.start());
    services = forge_loader_services(forge);
    write_all(data / "versions/1.20.1/1.20.1.jar", "vanilla client jar");
    write_all(data / "versions/1.20.1/1.20.1.json", R"({"id": "1.20.1"})");
  }

  static std::string kind_name(LoaderKind kind) { return kind == LoaderKind::Forge ? "forge" : "neoforge"; }
  std::string root(LoaderKind kind) const { return data.string() + "/./loader/" + kind_name(kind); }
  std::filesystem::path loader_folder(LoaderKind kind) const { return data / "loader" / kind_name(kind); }
  std::filesystem::path library(LoaderKind kind, const std::string& relative) const {
    return loader_folder(kind) / "libraries" / relative;
  }

  std::expected<Json, LauncherError> install(LoaderKind kind, const std::string& requested, Recorded& recorded,
                                             EventHook hook = {}, core::CancellationToken cancel = {}) {
    const std::string vanilla = data.string() + "/versions/1.20.1/1.20.1";
    auto make = [&](EventSender events, core::CancellationToken token) {
      LoaderContext context = new_loader_context(root(kind), "1.20.1", requested, java, vanilla + ".jar",
                                                 vanilla + ".json", std::move(events), std::move(token), 4, kind);
      context.platform = platform;
      return install_owned(std::move(context), services);
    };
    return env.run_collecting<std::expected<Json, LauncherError>>(make, recorded, std::move(hook), std::move(cancel));
  }

  // Installs a published release with "latest".
  std::expected<Json, LauncherError> install(const LoaderRelease& release, Recorded& recorded) {
    return install(release.neoforge ? LoaderKind::NeoForge : LoaderKind::Forge, "latest", recorded);
  }

  ForgeServicesFake forge;
  testsupport::TempDir dir;
  std::filesystem::path data = dir / "data";
  PrepareEnv env;
  LoaderServices services;
  std::string java = std::string(TEST_JAVA_EXECUTABLE);
  TargetPlatform platform = host_platform();
};

}  // namespace mcl::testing
