/*
 * Checks how a version JSON, an optional loader profile and the launcher's settings become the
 * arguments of a Java command line. The tests start from a context with fixed values, change a few
 * fields and compare the JVM, class path and game parts with literal lists; the first test joins
 * the parts into a full command. The platform is passed in as data, so Windows, Linux and macOS
 * results can be checked on one machine. No game is started, and files are written just for the
 * dock icon test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "mc-launcher/minecraft/arguments.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl {
namespace {

// The values all differ, so an expected argument shows which field it came from. The access token
// and the client token in particular must stay distinct, because one can stand in for the other
// when it is empty.
ArgumentsAccount account() {
  ArgumentsAccount a;
  a.access_token = "ACCESS";
  a.client_token = "CLIENT";
  a.uuid = "uuid-1";
  a.name = "Steve";
  a.user_properties = "{}";
  a.meta.type = "Xbox";
  a.xboxAccount.xuid = "XUID";
  return a;
}

// Leaves the instance id and the extra JVM and game arguments unset, so a test sees the fallbacks
// unless it fills them in. It returns a new context on each call, which a test may change freely.
ArgumentsContext windows_context() {
  ArgumentInputs in;
  in.data_dir = "C:/Games/Data";
  in.auth = account();
  in.minecraft_version = "1.20.1";
  in.memory_min = "4096M";
  in.memory_max = "8192M";
  in.window_width = 1280;
  in.window_height = 720;
  return new_arguments_context(std::move(in), windows_x64_platform());
}

// Windows profile: the full Java command line of a plain 1.20.1 instance, after natives extraction.
TEST(JavaCommandLine, GoldenWindowsVanilla) {
  ArgumentsContext ctx = windows_context();
  ctx.instance_id = "main";
  ctx.jvm_args = {"-XX:+UseG1GC", "-Dlauncher.brand=corv"};
  ctx.game_args = {"--graphicsBackend", "vulkan"};
  // The conditional objects in "game" contribute nothing here: --width and --height in the result
  // come from the context's window size. From "jvm" the StackShadowPages text is taken over, while
  // "-cp" and "${classpath}" do not lead to a second class path. The macOS and Linux libraries are
  // there to be filtered out.
  const Json version = Json::parse(R"({
    "id": "1.20.1", "type": "release", "mainClass": "net.minecraft.client.main.Main",
    "assets": "5", "assetIndex": {"id": "5", "url": "https://meta.example/5.json"},
    "nativesList": true,
    "arguments": {
      "game": ["--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir", "${game_directory}",
               "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}", "--uuid", "${auth_uuid}",
               "--accessToken", "${auth_access_token}", "--clientId", "${clientid}", "--xuid", "${auth_xuid}",
               "--userType", "${user_type}", "--versionType", "${version_type}",
               {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "--demo"},
               {"rules": [{"action": "allow", "features": {"has_custom_resolution": true}}],
                "value": ["--width", "${resolution_width}", "--height", "${resolution_height}"]}],
      "jvm": [{"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
              {"rules": [{"action": "allow", "os": {"name": "windows"}}],
               "value": "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump"},
              "-Djava.library.path=${natives_directory}", "-cp", "${classpath}", "-XX:StackShadowPages=25"]
    },
    "libraries": [
      {"name": "com.mojang:logging:1.1.1", "downloads": {"artifact": {"path": "com/mojang/logging/1.1.1/logging-1.1.1.jar"}}},
      {"name": "org.lwjgl:lwjgl:3.3.1", "downloads": {"artifact": {"path": "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar"}}},
      {"name": "org.lwjgl:lwjgl:3.3.1:natives-windows", "rules": [{"action": "allow", "os": {"name": "windows"}}]},
      {"name": "org.lwjgl:lwjgl:3.3.1:natives-linux", "rules": [{"action": "allow", "os": {"name": "linux"}}]},
      {"name": "org.lwjgl:lwjgl:3.3.1:natives-macos", "rules": [{"action": "allow", "os": {"name": "osx"}}]},
      {"name": "com.mojang:text2speech:1.17.9", "natives": {"windows": "natives-windows"}},
      {"name": "ca.weblite:java-objc-bridge:1.1", "natives": {"osx": "natives-osx"}}
    ]
  })");

  const LaunchArguments args = build_launch_arguments(ctx, version, nullptr);
  // The executable is supplied by the test. The rest follows the order Java requires: options and
  // class path before the main class, and whatever comes after it goes to the game.
  std::vector<std::string> command{"C:/Games/Data/runtime/jre-17.0.8-windows-x64/bin/javaw.exe"};
  command.insert(command.end(), args.jvm_args.begin(), args.jvm_args.end());
  command.insert(command.end(), args.classpath_args.begin(), args.classpath_args.end());
  if (args.main_class) command.push_back(*args.main_class);
  command.insert(command.end(), args.game_args.begin(), args.game_args.end());

  const std::string natives = "C:/Games/Data/versions/1.20.1/natives";
  // The JVM part begins with eight fixed defaults and three natives folders, eleven entries in
  // all. Then come the template's StackShadowPages, the Windows heap dump flag, the library path
  // that "nativesList" asks for, and last the user's own arguments. The class path ends with the
  // version's jar, and text2speech appears under its plain name, without the natives classifier.
  const std::vector<std::string> expected{
      "C:/Games/Data/runtime/jre-17.0.8-windows-x64/bin/javaw.exe",
      "-Xms4096M",
      "-Xmx8192M",
      "-XX:+UnlockExperimentalVMOptions",
      "-XX:G1NewSizePercent=20",
      "-XX:G1ReservePercent=20",
      "-XX:MaxGCPauseMillis=50",
      "-XX:G1HeapRegionSize=32M",
      "-Dfml.ignoreInvalidMinecraftCertificates=true",
      "-Djna.tmpdir=" + natives,
      "-Dorg.lwjgl.system.SharedLibraryExtractPath=" + natives,
      "-Dio.netty.native.workdir=" + natives,
      "-XX:StackShadowPages=25",
      "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump",
      "-Djava.library.path=" + natives,
      "-XX:+UseG1GC",
      "-Dlauncher.brand=corv",
      "-cp",
      "C:/Games/Data/libraries/com/mojang/logging/1.1.1/logging-1.1.1.jar;"
      "C:/Games/Data/libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar;"
      "C:/Games/Data/libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-windows.jar;"
      "C:/Games/Data/libraries/com/mojang/text2speech/1.17.9/text2speech-1.17.9.jar;"
      "C:/Games/Data/versions/1.20.1/1.20.1.jar",
      "net.minecraft.client.main.Main",
      "--username", "Steve",
      "--version", "1.20.1",
      "--gameDir", "C:/Games/Data/instances/main",
      "--assetsDir", "C:/Games/Data/assets",
      "--assetIndex", "5",
      "--uuid", "uuid-1",
      "--accessToken", "ACCESS",
      "--clientId", "CLIENT",
      "--xuid", "XUID",
      "--userType", "msa",
      "--versionType", "release",
      "--width", "1280", "--height", "720",
      "--graphicsBackend", "vulkan",
  };
  EXPECT_EQ(command, expected);
}

TEST(JavaCommandLine, LinuxProfileResolvesLinuxLibrariesAndSeparator) {
  ArgumentInputs in;
  in.data_dir = "/home/p/.data";
  in.minecraft_version = "1.16.5";
  in.memory_min = "1G";
  in.memory_max = "2G";
  // The context says 1.16.5 while the version JSON below has the id 1.20.1. The expected jar path
  // shows that the id names the folder and the file.
  const ArgumentsContext ctx = new_arguments_context(std::move(in), linux_x64_platform());
  EXPECT_EQ(ctx.os_name, "linux");
  const Json version = Json::parse(R"({"id":"1.20.1","libraries":[
      {"name":"org.lwjgl:lwjgl:3.3.1:natives-windows","rules":[{"action":"allow","os":{"name":"windows"}}]},
      {"name":"org.lwjgl:lwjgl:3.3.1:natives-linux","rules":[{"action":"allow","os":{"name":"linux"}}]},
      {"name":"a:natives:1","natives":{"linux":"natives-linux"}}]})");
  const auto [cp, main] = build_classpath(ctx, version, nullptr);
  // Element 0 is "-cp" and element 1 the joined paths, here with ':' between them.
  EXPECT_EQ(cp[1],
            "/home/p/.data/libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar:"
            "/home/p/.data/libraries/a/natives/1/natives-1.jar:/home/p/.data/versions/1.20.1/1.20.1.jar");
  // The version JSON has no mainClass and there is no profile, so the optional stays empty.
  EXPECT_FALSE(main);
  const auto jvm = build_jvm_arguments(ctx, version);
  EXPECT_NE(std::find(jvm.begin(), jvm.end(), "-Xss1M"), jvm.end());
}

TEST(JvmArguments, OptionalStepsFollowTheVersionJson) {
  ArgumentsContext ctx = windows_context();
  // Compares whole arguments, so a flag with a different value does not count as found.
  const auto has = [](const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  const std::string heap_dump = "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump";

  // Legacy layout: the defaults, nothing from the template, no platform flag.
  auto legacy = build_jvm_arguments(ctx, Json::parse(R"({"id":"1.12.2","minecraftArguments":null,
      "arguments":{"jvm":["-XX:StackShadowPages=5"]}})"));
  // Eight defaults and three natives folders make 11. A "minecraftArguments" key with a null value
  // is enough to select the legacy layout, which is why StackShadowPages=5 is ignored.
  EXPECT_EQ(legacy.size(), 11u);
  EXPECT_FALSE(has(legacy, heap_dump));

  // Newer layout without "arguments": the platform flag anyway.
  auto modern = build_jvm_arguments(ctx, Json::parse(R"({"id":"1.20.1"})"));
  // The same 11 plus the platform flag, which comes last because there is no natives list and no
  // extra argument.
  EXPECT_EQ(modern.size(), 12u);
  EXPECT_EQ(modern.back(), heap_dump);

  // Four candidates test what is taken from the template: a plain string beginning with
  // "-XX:StackShadowPages=". The one without '=' and the one wrapped in an object are dropped,
  // while an empty value passes.
  auto shadow = build_jvm_arguments(ctx, Json::parse(R"({"id":"x","arguments":{"jvm":[
      "-XX:StackShadowPages=", "-XX:StackShadowPages", {"value":"-XX:StackShadowPages=9"}, "-XX:StackShadowPages=3"]}})"));
  // Index 11 is the first place after the defaults, so the two accepted flags are at 11 and 12.
  EXPECT_EQ(std::vector<std::string>(shadow.begin() + 11, shadow.begin() + 13),
            (std::vector<std::string>{"-XX:StackShadowPages=", "-XX:StackShadowPages=3"}));

  // Presence of "nativesList" decides, not its value; an empty id leaves an empty segment.
  auto natives = build_jvm_arguments(ctx, Json::parse(R"({"nativesList":false})"));
  // Index 8 is the first of the three natives folders, right after the eight fixed defaults.
  EXPECT_EQ(natives[8], "-Djna.tmpdir=C:/Games/Data/versions//natives");
  EXPECT_EQ(natives.back(), "-Djava.library.path=C:/Games/Data/versions//natives");

  ctx.block_game_services = true;
  ctx.jvm_args = {"-Xms4096M"};
  auto blocked = build_jvm_arguments(ctx, Json::parse(R"({"id":"1","minecraftArguments":"x"})"));
  // 11 defaults, four service hosts at indexes 11 to 14 and one extra argument make 16. The legacy
  // key keeps the platform flag out of the count.
  ASSERT_EQ(blocked.size(), 16u);
  EXPECT_EQ(blocked[11], "-Dminecraft.api.auth.host=" + std::string(kDefaultBlockedServicesUrl));
  EXPECT_EQ(blocked[14], "-Dminecraft.api.services.host=" + std::string(kDefaultBlockedServicesUrl));
  EXPECT_EQ(blocked.back(), "-Xms4096M");  // a repeated default stands twice
  // The top-level domain "invalid" is reserved and does not resolve, so calls to the blocked
  // services cannot reach a real host.
  EXPECT_NE(kDefaultBlockedServicesUrl.find(".invalid/"), std::string_view::npos);
}

TEST(JvmArguments, DarwinDockIconFromTheAssetIndexOnDisk) {
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp / "assets/indexes");
  // The stream is a temporary that closes at the end of this statement, so the index is complete
  // on disk before it is read.
  std::ofstream(tmp / "assets/indexes/5.json") << R"({"objects":{"icons/minecraft.icns":{"hash":"abcdef","size":1}}})";
  ArgumentsContext ctx = windows_context();
  ctx.data_dir = tmp.path().generic_string();
  // Just the name of the system changes; the rest is still the Windows context. The macOS steps
  // therefore depend on os_name alone.
  ctx.os_name = "darwin";
  const auto args = build_jvm_arguments(ctx, Json::parse(R"({"id":"1","assets":"5"})"));
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[11], "-XstartOnFirstThread");
  EXPECT_EQ(args[12], "-Xdock:name=Minecraft");
  // An asset is stored in a folder named after the first two characters of its hash, so "abcdef"
  // is found at "ab/abcdef".
  EXPECT_EQ(args[13], "-Xdock:icon=" + ctx.data_dir + "/assets/objects/ab/abcdef");

  // Without a readable index both dock arguments disappear together, leaving the 11 defaults and
  // -XstartOnFirstThread.
  EXPECT_EQ(build_jvm_arguments(ctx, Json::parse(R"({"id":"1","assets":"missing"})")).size(), 12u);
  ctx.os_name = "win32";  // the index is never read on win32
  EXPECT_EQ(build_jvm_arguments(ctx, Json::parse(R"({"id":"1","assets":"5"})")).size(), 12u);
}

TEST(ClassPath, SplitVersionNumbers) {
  struct Case {
    const char* text;
    // An empty optional means the text has no usable version, and a library with such a version is
    // left off the class path.
    std::optional<VersionTriple> triple;
  };
  // Reading starts at the first digit, so "build3" gives 3, and missing parts become 0. A further
  // part counts just when a digit follows the dot directly: "1..2" stops after 1. A fourth part is
  // ignored. 18446744073709551615 is the largest 64-bit value; one more overflows, and an overflow
  // in a later part discards the whole result instead of keeping the 1.
  const Case cases[] = {
      {"1.20.1", VersionTriple{1, 20, 1}},      {"1.21", VersionTriple{1, 21, 0}},
      {"1.18.2-40.1.0", VersionTriple{1, 18, 2}}, {"2.0.1.5", VersionTriple{2, 0, 1}},
      {"build3", VersionTriple{3, 0, 0}},       {"1..2", VersionTriple{1, 0, 0}},
      {"1.", VersionTriple{1, 0, 0}},           {"release", std::nullopt},
      {"", std::nullopt},                       {"18446744073709551615", VersionTriple{18446744073709551615ull, 0, 0}},
      {"18446744073709551616", std::nullopt},   {"1.99999999999999999999", std::nullopt},
      {"1.2@zip", VersionTriple{1, 2, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_version_numbers(c.text), c.triple) << c.text;
}

// The class path of one artifact listed by both the loader profile and the version JSON.
std::string winner(std::string_view minecraft_version, std::string_view profile_version,
                   std::string_view vanilla_version) {
  ArgumentsContext ctx = windows_context();
  // This is the game version that decides whether the two artifact versions are compared at all.
  // The id "v" in the version JSON plays no part in that.
  ctx.minecraft_version = minecraft_version;
  const Json profile = {{"libraries", {{{"name", "org.ow2.asm:asm:" + std::string(profile_version)}}}}};
  // com.first:first stands ahead of asm here, so the result shows whether asm keeps the place the
  // profile gave it or moves to the one in the version JSON.
  const Json version = {{"id", "v"},
                        {"libraries", {{{"name", "com.first:first:1"}}, {{"name", "org.ow2.asm:asm:" + std::string(vanilla_version)}}}}};
  // Element 1 is the joined class path; element 0 is "-cp".
  return build_classpath(ctx, version, &profile).first[1];
}

TEST(ClassPath, VersionWindowPrefersTheNewerArtifact) {
  const std::string root = "C:/Games/Data/libraries/";
  struct Case {
    const char* minecraft;
    const char* profile;
    const char* vanilla;
    const char* kept;
  };
  // From 1.14.4 to 1.18.2, both ends included, the higher artifact version wins whichever side
  // lists it. Outside that range the profile's version stays, even when it is the lower one:
  // 1.19.2 with 1.0 against 2.0 keeps 1.0. The neighbours 1.14.3 and 1.18.3 pin the limits, and
  // "latest", which has no number, counts as outside.
  const Case cases[] = {
      {"1.16.5", "1.0", "2.0", "2.0"}, {"1.16.5", "2.0", "1.0", "2.0"}, {"1.19.2", "1.0", "2.0", "1.0"},
      {"1.19.2", "2.0", "1.0", "2.0"}, {"1.14.4", "1.0", "2.0", "2.0"}, {"1.18.2", "1.0", "2.0", "2.0"},
      {"1.14.3", "1.0", "2.0", "1.0"}, {"1.18.3", "1.0", "2.0", "1.0"}, {"latest", "1.0", "2.0", "1.0"},
  };
  for (const auto& c : cases) {
    const std::string kept = c.kept;
    // The key keeps the profile's position, ahead of the version's own first library.
    EXPECT_EQ(winner(c.minecraft, c.profile, c.vanilla),
              root + "org/ow2/asm/asm/" + kept + "/asm-" + kept + ".jar;" + root +
                  "com/first/first/1/first-1.jar;C:/Games/Data/versions/v/v.jar")
        << c.minecraft << " " << c.profile << " " << c.vanilla;
  }
}

// Each check isolates one reason for an entry to be dropped, and the version's jar at the end of
// each result shows that the rest of the class path is still built.
TEST(ClassPath, FiltersAndDeDuplication) {
  const ArgumentsContext ctx = windows_context();
  // In the rules check, g:noos stays because its first rule has no os, and the second rule is not
  // looked at. g:noname goes because its os has no name to match. For g:nat the natives table
  // decides before the rules do: it lists win32, so the library stays although its rule names osx.
  const auto cp = [&](const char* version_text, const Json* profile = nullptr) {
    return build_classpath(ctx, Json::parse(version_text), profile).first[1];
  };
  // Unreadable versions and short coordinates contribute nothing.
  EXPECT_EQ(cp(R"({"id":"v","libraries":[{"name":"g:a:beta"},{"name":"g:a"},{"noname":1},{"name":"g:b:1"}]})"),
            "C:/Games/Data/libraries/g/b/1/b-1.jar;C:/Games/Data/versions/v/v.jar");
  // Different classifiers have different keys.
  EXPECT_EQ(cp(R"({"id":"v","libraries":[{"name":"org.lwjgl:lwjgl:3.3.1"},
      {"name":"org.lwjgl:lwjgl:3.3.1:natives-windows","rules":[{"action":"allow","os":{"name":"windows"}}]}]})"),
            "C:/Games/Data/libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar;"
            "C:/Games/Data/libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-windows.jar;"
            "C:/Games/Data/versions/v/v.jar");
  // Rules: only the first rule's os name; natives: the platform key or the OS name itself.
  EXPECT_EQ(cp(R"({"id":"v","libraries":[
      {"name":"g:disallow:1","rules":[{"action":"disallow","os":{"name":"windows"}}]},
      {"name":"g:osx:1","rules":[{"action":"allow","os":{"name":"osx"}}]},
      {"name":"g:noname:1","rules":[{"action":"allow","os":{"arch":"x86"}}]},
      {"name":"g:noos:1","rules":[{"action":"allow"},{"action":"disallow","os":{"name":"windows"}}]},
      {"name":"g:nat:1","natives":{"win32":"x"},"rules":[{"os":{"name":"osx"}}]},
      {"name":"g:natosx:1","natives":{"osx":"x"}}]})"),
            "C:/Games/Data/libraries/g/disallow/1/disallow-1.jar;C:/Games/Data/libraries/g/noos/1/noos-1.jar;"
            "C:/Games/Data/libraries/g/nat/1/nat-1.jar;C:/Games/Data/versions/v/v.jar");
  // Same file name from another group: the first stays.
  EXPECT_EQ(cp(R"({"id":"v","libraries":[{"name":"one:lib:1"},{"name":"two:lib:1"}]})"),
            "C:/Games/Data/libraries/one/lib/1/lib-1.jar;C:/Games/Data/versions/v/v.jar");
  // No id: empty segment and file name ".jar".
  EXPECT_EQ(cp(R"({"libraries":[]})"), "C:/Games/Data/versions//.jar");
}

TEST(ClassPath, LoaderProfileJarAndMainClass) {
  ArgumentsContext ctx = windows_context();
  const Json version = Json::parse(R"({"id":"1.12.2","mainClass":"vanilla.Main","libraries":[{"name":"g:a:1"}]})");
  // The two log4j-slf4j2-impl entries count as the same library although one has a classifier,
  // unlike the lwjgl pair in the previous test. The 2.20.0 entry is kept, and as it has no
  // "loader" its path starts at the shared libraries folder. The forge entry does have one, so it
  // is looked up below that folder, with the "./" left as written.
  const Json profile = Json::parse(R"({"mainClass":"loader.Main","libraries":[
      {"name":"org.apache.logging.log4j:log4j-slf4j2-impl:2.19.0","loader":"C:/Games/Data/./loader/forge"},
      {"name":"org.apache.logging.log4j:log4j-slf4j2-impl:2.20.0:x"},
      {"name":"net.forge:forge:1","loader":"C:/Games/Data/./loader/forge"}]})");
  auto [args, main] = build_classpath(ctx, version, &profile);
  EXPECT_EQ(args[0], "-cp");
  EXPECT_EQ(args[1],
            "C:/Games/Data/libraries/org/apache/logging/log4j/log4j-slf4j2-impl/2.20.0/log4j-slf4j2-impl-2.20.0-x.jar;"
            "C:/Games/Data/./loader/forge/libraries/net/forge/forge/1/forge-1.jar;"
            "C:/Games/Data/libraries/g/a/1/a-1.jar;C:/Games/Data/versions/1.12.2/1.12.2.jar");
  // The profile's main class takes precedence over "vanilla.Main".
  EXPECT_EQ(main, "loader.Main");

  struct Case {
    const char* profile;
    const char* jar_part;  // what follows the library entry
  };
  // Old Forge replaces the version's jar with the file at jarPath. If that is missing or ends in a
  // slash, there is no file name to add and the class path ends after the libraries. The flag must
  // be the boolean true: with false or the text "true" the jarPath is ignored and the usual jar is
  // used.
  const Case cases[] = {
      {R"({"isOldForge":true,"jarPath":"C:/Games/Data/loader/forge.jar"})", ";C:/Games/Data/loader/forge.jar"},
      {R"({"isOldForge":true})", ""},
      {R"({"isOldForge":true,"jarPath":"C:/Games/Data/loader/"})", ""},
      {R"({"isOldForge":false,"jarPath":"C:/x.jar"})", ";C:/Games/Data/versions/1.12.2/1.12.2.jar"},
      {R"({"isOldForge":"true","jarPath":"C:/x.jar"})", ";C:/Games/Data/versions/1.12.2/1.12.2.jar"},
  };
  for (const auto& c : cases) {
    const Json p = Json::parse(c.profile);
    auto [a, m] = build_classpath(ctx, version, &p);
    EXPECT_EQ(a[1], std::string("C:/Games/Data/libraries/g/a/1/a-1.jar") + c.jar_part) << c.profile;
    // None of these profiles names a main class, so the one of the version JSON is used.
    EXPECT_EQ(m, "vanilla.Main");
  }
  // With neither libraries nor a jar the option is still followed by an argument, an empty one, so
  // the pair keeps its two elements.
  const Json old_forge = Json::parse(R"({"isOldForge":true})");
  EXPECT_EQ(build_classpath(ctx, Json::parse(R"({"id":"x"})"), &old_forge).first,
            (std::vector<std::string>{"-cp", ""}));

  // A client jar set in the context takes the place of the path derived from the version id.
  ctx.client_jar = "D:/custom/client.jar";
  EXPECT_EQ(build_classpath(ctx, Json::parse(R"({"id":"x"})"), nullptr).first[1], "D:/custom/client.jar");
  EXPECT_FALSE(build_classpath(ctx, Json::parse(R"({"id":"x"})"), nullptr).second);
}

TEST(ClassPath, EscapingCoordinatesAreLeftOut) {
  const ArgumentsContext ctx = windows_context();
  // The unsafe coordinate is dropped on its own, and the library after it is still added.
  const auto [args, main] =
      build_classpath(ctx, Json::parse(R"({"id":"v","libraries":[{"name":"..:..:1"},{"name":"g:ok:1"}]})"), nullptr);
  EXPECT_EQ(args[1], "C:/Games/Data/libraries/g/ok/1/ok-1.jar;C:/Games/Data/versions/v/v.jar");

  // A version id that climbs out of the versions folder names neither a jar nor a natives folder.
  const Json bad_id = Json::parse(R"({"id":"../../../x","nativesList":true,"libraries":[{"name":"g:ok:1"}]})");
  // The class path ends with the library: the jar path would be built from the id, so it is
  // omitted rather than shortened to something else.
  EXPECT_EQ(build_classpath(ctx, bad_id, nullptr).first[1], "C:/Games/Data/libraries/g/ok/1/ok-1.jar");
  // The three natives folders and the library path are left out as well, even though "nativesList"
  // is present, since each would contain the id.
  const auto jvm = build_jvm_arguments(ctx, bad_id);
  EXPECT_EQ(jvm.size(), 9u);  // eight defaults and the platform flag
  for (const auto& arg : jvm) EXPECT_EQ(arg.find("../"), std::string::npos) << arg;
}

TEST(GameArguments, EveryPlaceholder) {
  ArgumentsContext ctx = windows_context();
  // The size flags need both measures, so removing one is enough to reduce the output to the
  // single argument under test.
  ctx.window_height.reset();
  // "assets" and the index id differ on purpose of the cases below: ${assets_index_name} gives the
  // index id "pre", while the assets folder follows "assets", where "legacy" leads to "resources".
  const Json version = Json::parse(R"({"id":"1.20.1","type":"release","assets":"legacy","assetIndex":{"id":"pre"}})");
  struct Case {
    const char* placeholder;
    std::string value;
  };
  const Case cases[] = {
      {"${auth_access_token}", "ACCESS"},
      {"${auth_session}", "ACCESS"},
      {"${auth_player_name}", "Steve"},
      {"${auth_uuid}", "uuid-1"},
      {"${auth_xuid}", "XUID"},
      {"${user_properties}", "{}"},
      {"${user_type}", "msa"},
      {"${version_name}", "1.20.1"},
      {"${assets_index_name}", "pre"},
      {"${game_directory}", "C:/Games/Data"},
      {"${assets_root}", "C:/Games/Data/resources"},
      {"${game_assets}", "C:/Games/Data/resources"},
      {"${version_type}", "release"},
      {"${clientid}", "CLIENT"},
      {"--x=${auth_uuid}", "--x=${auth_uuid}"},  // embedded: not replaced
      {"${unknown}", "${unknown}"},
  };
  for (const auto& c : cases) {
    // Works on a copy, so the template of one case does not carry over to the next.
    Json v = version;
    v["arguments"] = {{"game", {c.placeholder}}};
    // No size flags: the height is absent.
    EXPECT_EQ(build_game_arguments(ctx, v, nullptr), std::vector<std::string>{c.value}) << c.placeholder;
  }
}

TEST(GameArguments, AccountAndFolderFallbacks) {
  struct Case {
    const char* name;
    std::string version_id;
    std::string meta_type;
    std::string xuid;
    std::string client_token;
    std::optional<std::string> instance;
    const char* assets;
    std::vector<std::string> expected;  // user_type, xuid, clientid, game dir, assets root
  };
  // The user type is "Xbox" when the id begins with "1.16", compared as text, so "1.160" matches
  // as well. The id "1.1" is shorter than that prefix and must be handled without a match. An
  // empty xuid or client token is replaced by the access token. With an instance id the game runs
  // in "instances/<id>", otherwise in the data folder. "legacy" and names beginning with "pre-1.6"
  // use "resources", and anything else here uses "assets".
  const Case cases[] = {
      {"1.16 prefix", "1.16.5", "msa", "X", "C", {}, "legacy",
       {"Xbox", "X", "C", "C:/Games/Data", "C:/Games/Data/resources"}},
      {"1.160 prefix", "1.160", "other", "X", "C", {}, "pre-1.6",
       {"Xbox", "X", "C", "C:/Games/Data", "C:/Games/Data/resources"}},
      {"three characters", "1.1", "Xbox", "", "", std::string("main"), "5",
       {"msa", "ACCESS", "ACCESS", "C:/Games/Data/instances/main", "C:/Games/Data/assets"}},
      {"msa stays", "1.20.1", "msa", "X", "C", {}, nullptr, {"msa", "X", "C", "C:/Games/Data", "C:/Games/Data/assets"}},
  };
  for (const auto& c : cases) {
    ArgumentsContext ctx = windows_context();
    // Drops the size flags, so the result consists of the five placeholders alone.
    ctx.window_width.reset();
    ctx.auth.meta.type = c.meta_type;
    ctx.auth.xboxAccount.xuid = c.xuid;
    ctx.auth.client_token = c.client_token;
    ctx.instance_id = c.instance;
    Json v = {{"id", c.version_id},
              {"arguments",
               {{"game", {"${user_type}", "${auth_xuid}", "${clientid}", "${game_directory}", "${assets_root}"}}}}};
    // A null pointer stands for a version JSON without the key, which is not the same as an empty
    // text.
    if (c.assets) v["assets"] = c.assets;
    EXPECT_EQ(build_game_arguments(ctx, v, nullptr), c.expected) << c.name;
  }
}

TEST(GameArguments, LegacyTemplateProfileMergeAndExtras) {
  ArgumentsContext ctx = windows_context();
  ctx.game_args = {"--extra"};
  // The legacy template is a single string that is split at each space, so the double space before
  // --version produces an empty argument. Window size and extra arguments follow the template in
  // that order.
  const Json legacy = Json::parse(
      R"({"id":"1.12.2","minecraftArguments":"--username ${auth_player_name}  --version ${version_name} --tweakClass a"})");
  EXPECT_EQ(build_game_arguments(ctx, legacy, nullptr),
            (std::vector<std::string>{"--username", "Steve", "", "--version", "1.12.2", "--tweakClass", "a", "--width",
                                      "1280", "--height", "720", "--extra"}));

  // A profile repeating the options: each text survives only at its first place.
  const Json profile = Json::parse(
      R"({"id":"1.12.2-forge","minecraftArguments":"--username ${auth_player_name} --tweakClass b --other a"})");
  // The profile's texts are added after the template's, and repeats are then dropped by text,
  // without regard to option and value pairs. "b" therefore follows "a" directly, and the final
  // "a" of the profile disappears because that text is already there. ${version_name} now takes
  // the profile's id.
  EXPECT_EQ(build_game_arguments(ctx, legacy, &profile),
            (std::vector<std::string>{"--username", "Steve", "", "--version", "1.12.2-forge", "--tweakClass", "a",
                                      "b", "--other", "--width", "1280", "--height", "720", "--extra"}));

  // A profile without arguments still changes the version name and de-duplicates the template.
  const Json bare = Json::parse(R"({"id":"fabric-loader-0.15-1.20.1"})");
  // The second --version is there to be removed as a repeat. The objects are left out even though
  // their rules are empty.
  const Json modern = Json::parse(R"({"id":"1.20.1","arguments":{"game":["--version","${version_name}","--version",
      {"rules":[],"value":"x"},{"rules":[],"value":"x"}]}})");
  // Without the extra arguments and the window size, the result shows the template's part alone.
  ctx.game_args.clear();
  ctx.window_width.reset();
  EXPECT_EQ(build_game_arguments(ctx, modern, &bare),
            (std::vector<std::string>{"--version", "fabric-loader-0.15-1.20.1"}));
  // Consecutive and trailing spaces each produce an empty element, so no position is lost when
  // splitting.
  EXPECT_EQ(split_argument_string("a  b "), (std::vector<Json>{"a", "", "b", ""}));
}

TEST(ProfileArguments, ReadsGameAndFillsJvm) {
  const Json profile = Json::parse(R"({"mainClass":"cpw.mods.bootstraplauncher.BootstrapLauncher","arguments":{
      "game":["--launchTarget","forgeclient","${version_name}",7],
      "jvm":["-DlibraryDirectory=${library_directory}","-p",
             "${library_directory}/a.jar${classpath_separator}${library_directory}/b.jar${classpath_separator}x",
             "-Dv=${version_name}",{"rules":[]}]}})");
  // The two lists are treated differently. Placeholders in "jvm" are filled in here, also in the
  // middle of an argument and several times over, while "game" keeps ${version_name} as it stands.
  // Entries that are not strings, the 7 and the rules object, are dropped.
  const auto win = read_profile_arguments("C:/Games/Data/./loader/forge", "win32", &profile, "1.20.1-forge-47");
  EXPECT_EQ(win.game, (std::vector<std::string>{"--launchTarget", "forgeclient", "${version_name}"}));
  EXPECT_EQ(win.jvm, (std::vector<std::string>{
                         "-DlibraryDirectory=C:/Games/Data/./loader/forge/libraries", "-p",
                         "C:/Games/Data/./loader/forge/libraries/a.jar;C:/Games/Data/./loader/forge/libraries/b.jar;x",
                         "-Dv=1.20.1-forge-47"}));
  EXPECT_EQ(win.main_class, "cpw.mods.bootstraplauncher.BootstrapLauncher");
  // The separator follows the system name passed in, so the same profile gives ':' for Linux where
  // win32 gave ';'.
  EXPECT_EQ(read_profile_arguments("/l", "linux", &profile, "v").jvm[2], "/l/libraries/a.jar:/l/libraries/b.jar:x");

  EXPECT_EQ(read_profile_arguments("/l", "win32", nullptr, "v"), ProfileArguments{});
  const Json no_arguments = Json::parse(R"({"mainClass":"m"})");
  // Without "arguments" the whole result is empty, and even the main class "m" is not reported.
  EXPECT_EQ(read_profile_arguments("/l", "win32", &no_arguments, "v"), ProfileArguments{});
  const Json odd = Json::parse(R"({"mainClass":"m","arguments":{"game":"x"}})");
  // Here "arguments" exists but "game" is a string instead of an array. The list is read as empty,
  // and the main class is kept.
  EXPECT_EQ(read_profile_arguments("/l", "win32", &odd, "v"), (ProfileArguments{{}, {}, "m"}));
}

}  // namespace
}  // namespace mcl
