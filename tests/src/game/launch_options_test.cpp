// The launch options of a request: the request's forgiving reads, the player's JVM arguments and environment, the
// memory plan against the machine's memory, and the whole record.

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/game/instance_folder.hpp"
#include "src/game/launch_options.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::game {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how a JSON launch request becomes launch options. The first tests drive the pieces alone:
// the tolerant reads, the filters on JVM flags and variable names, and the memory check against a
// simulated machine. The fixture then runs the whole path, from JSON through read_launch_request
// to prepare_launch_options, inside a temporary roaming folder with a fixed memory reading, and
// looks at the resulting record, the error text and the files left on disk. An instance identifier
// in the request is what leads to an instance folder, so tests set it or leave it out on purpose.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The reader returned gives the same figures at each call. Sizes are doubles so that fractions can
// be tested: 3.5 becomes 3.5 * 2^30 = 3758096384 bytes, an exact value before the cast.
MemoryReader machine(double total_gb, double available_gb) {
  return [=] {
    return MemoryFigures{static_cast<std::uint64_t>(total_gb * kGiB), static_cast<std::uint64_t>(available_gb * kGiB)};
  };
}

// The forgiving reads of the request: a value of another kind, or out of its range, takes the default.
TEST(LaunchRequestReading, WrongKindsTakeTheDefault) {
  // Puts one value at configClient.java_config.java_memory.min and leaves the rest of the request
  // out, so a result of 4 can only be the default.
  const auto memory_min = [](Json min) {
    const Json payload = {{"configClient", {{"java_config", {{"java_memory", {{"min", std::move(min)}}}}}}}};
    return read_launch_request(payload).client.memory_min_gb;
  };
  EXPECT_EQ(memory_min(8), 8u);
  // Above the 32-bit limit of 4294967295, so the setting has to stay 64 bits wide from the JSON to
  // the record.
  EXPECT_EQ(memory_min(5000000000ULL), 5000000000u);
  // Zero and -3 have a number's kind but fall out of range; 8.0 is refused because a
  // floating-point value does not count as an integer, even a whole one.
  for (const Json& other : {Json(0), Json(-3), Json(8.0), Json("8"), Json(nullptr), Json::object()}) {
    EXPECT_EQ(memory_min(other), 4u) << other;
  }
  // The walk down the keys meets a number where it needs an object; it has to end there with the
  // default instead of throwing.
  EXPECT_EQ(read_launch_request(Json{{"configClient", {{"java_config", 8}}}}).client.memory_min_gb, 4u)
      << "nothing below a value that is no object";

  const auto read = [](Json client) { return read_launch_request(Json{{"configClient", std::move(client)}}).client; };
  EXPECT_FALSE(read({{"launcher_config", {{"intelEnabledMac", false}}}}).intel_on_mac);
  // The text "false" is not a boolean, so the default of true stands; reading it as false would
  // turn the setting off by accident.
  EXPECT_TRUE(read({{"launcher_config", {{"intelEnabledMac", "false"}}}}).intel_on_mac);
  // A list is filtered item by item: the number and the null are skipped, and the strings around
  // them keep their order.
  EXPECT_THAT(read({{"java_config", {{"jvm_args", {"a", 1, "b", nullptr, "c"}}}}}).jvm_args,
              ElementsAre("a", "b", "c"));
  // A bare string is not taken as a list of one argument.
  EXPECT_THAT(read({{"java_config", {{"jvm_args", "-Xss1M"}}}}).jvm_args, IsEmpty());
  EXPECT_EQ(read({{"java_config", {{"java_path", "/opt/java"}}}}).java_path, "/opt/java");
  EXPECT_EQ(read({{"java_config", {{"java_path", 8}}}}).java_path, std::nullopt);

  EXPECT_TRUE(read_launch_request(Json{{"preloadOnly", true}}).preload_only);
  EXPECT_FALSE(read_launch_request(Json{{"preloadOnly", "true"}}).preload_only);
  EXPECT_EQ(read_launch_request(Json{{"instanceConfig", {{"name", 8}}}}).instance.name, std::nullopt);
  EXPECT_EQ(read_launch_request(Json::array()).client.width, 1280u) << "a payload that is no object";
}

TEST(LaunchOptionFilters, HeapFlagsAndJavaOptionVariablesNeverReachTheGame) {
  // Three rules meet in this list: blanks around a flag do not hide it (" -Xms1G " goes), case
  // counts ("-xmx2G" stays), and the flag must start the argument ("-Dfoo=-Xmx" stays).
  std::vector<std::string> args = {"-Xmx2G", " -Xms1G ", "-XX:+UseG1GC", "-XX:MaxHeapSize=1g", "-XX:MinHeapSize=1g",
                                   "-XX:InitialHeapSize=1g", "-xmx2G", "-Dfoo=-Xmx"};
  drop_heap_flags(args);
  EXPECT_THAT(args, ElementsAre("-XX:+UseG1GC", "-xmx2G", "-Dfoo=-Xmx"));
  // Java reads extra options from these variables, so a heap size placed there would bypass the
  // filter on arguments. Names are compared without regard to case.
  for (const char* refused : {"_JAVA_OPTIONS", "java_tool_options", "JDK_Java_Options"}) {
    EXPECT_FALSE(is_allowed_env_name(refused)) << refused;
  }
  // An empty name passes this check, which is why the entry "=v" in a later test ends up in the
  // environment with an empty name.
  EXPECT_TRUE(is_allowed_env_name(""));
  EXPECT_TRUE(is_allowed_env_name("JAVA_HOME"));
  // Goes through the request reading as well, so the test covers both the kind check on the JSON
  // value and the choice of backend.
  const auto backend_arg = [](const Json& value) {
    return graphics_backend_arg(read_instance_request(Json{{"graphics_backend", value}}).graphics_backend);
  };
  EXPECT_THAT(backend_arg("vulkan"), ElementsAre("--graphicsBackend", "vulkan"));
  EXPECT_THAT(backend_arg("opengl"), ElementsAre("--graphicsBackend", "opengl"));
  // Only the exact lower-case names give an argument; anything else adds none, and the launch is
  // not refused for it.
  for (const Json& other : {Json("Vulkan"), Json("directx"), Json(1), Json()}) {
    EXPECT_THAT(backend_arg(other), IsEmpty()) << other;
  }
  EXPECT_EQ(memory_megabytes(4), "4096M");
  // The product saturates. Multiplying 2^64 - 1 by 1024 in 64 bits would wrap to
  // 18446744073709550592, so the largest value is given instead.
  EXPECT_EQ(memory_megabytes(UINT64_MAX), "18446744073709551615M");
}

TEST(MemoryPlans, TheMachineDecidesWhatALaunchMayTake) {
  struct Case {
    const char* what;
    // The player's settings, in whole gigabytes.
    std::uint64_t min, max;
    // The machine's figures, in gigabytes; both at zero stand for a reading that failed.
    double total, available;
    // Compared whole, so the player's message is checked word for word, including the one-decimal
    // sizes such as "8.0 Go".
    std::expected<MemoryPlan, MemoryError> expected;
  };
  using Kind = MemoryError::Kind;
  const auto refused = [](Kind kind, std::string message) {
    return std::unexpected(MemoryError{kind, std::move(message)});
  };
  // Shared by the two invalid settings: a minimum of zero and a minimum above the maximum get the
  // same text.
  const std::string invalid =
      "Réglage mémoire invalide : le minimum doit être compris entre 1 Go et le maximum. Vérifiez les réglages "
      "Minecraft.";
  // The plan follows the smaller of two limits: free memory less 1 GB for Java, and 75 % of what
  // is installed, cut to whole gigabytes. With 8 installed and 3.5 free that is min(2.5, 6), so 2,
  // and the minimum of 4 comes down with it. With 7.5 free the result is 6, the minimum stays at 4
  // and the message blames the 75 % rule. With 2 installed, 75 % is 1.5, below the 2 GB the game
  // needs, and that reason is given before the lack of free memory.
  const Case cases[] = {
      {"plenty", 4, 8, 32, 20, MemoryPlan{std::nullopt, 4, 8}},
      {"min above max", 10, 8, 32, 20, refused(Kind::InvalidSetting, invalid)},
      {"min zero", 0, 8, 32, 20, refused(Kind::InvalidSetting, invalid)},
      {"unknown memory", 4, 8, 0, 0,
       refused(Kind::Unknown, "Impossible de vérifier la mémoire disponible. Réessayez avant de lancer Minecraft.")},
      {"available memory is the limit", 4, 8, 8, 3.5,
       MemoryPlan{"Mémoire : 8 Go réglés, 2 Go alloués pour ce lancement (3.5 Go disponibles sur 8.0 Go "
                  "installés). Fermez des applications (navigateur, OBS, Discord…) pour retrouver la valeur réglée "
                  "au prochain lancement.",
                  2, 2}},
      {"three quarters of the machine is the limit", 4, 8, 8, 7.5,
       MemoryPlan{"Mémoire : 8 Go réglés, 6 Go alloués pour ce lancement. Le réglage dépasse 75 % de la RAM de cet "
                  "ordinateur (8.0 Go installés) ; choisissez une valeur plus basse dans les réglages Minecraft.",
                  4, 6}},
      {"too little free", 4, 8, 8, 1.5,
       refused(Kind::TooLittleFree,
           "Mémoire disponible insuffisante pour Minecraft (1.5 Go disponibles sur 8.0 Go installés) : il faut au "
           "moins 3 Go libres, 2 Go pour le jeu et 1 Go pour Java. Fermez les applications gourmandes (navigateur, "
           "OBS, Discord, autre jeu) ou une fenêtre Minecraft restée ouverte, puis réessayez.")},
      {"too little installed", 1, 2, 2, 2,
       refused(Kind::TooLittleInstalled,
           "RAM installée insuffisante pour Minecraft (2.0 Go installés) : le jeu a besoin d'au moins 2 Go, et le "
           "launcher n'alloue jamais plus de 75 % de la RAM de l'ordinateur.")},
      {"a 1 GB maximum needs only 1 GB free", 1, 1, 4, 2, MemoryPlan{std::nullopt, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_memory_settings(c.min, c.max, machine(c.total, c.available)), c.expected) << c.what;
  }
}

// Each test gets its own roaming folder, and prepare() sends its payload through the real reading
// step, so defaults and refusals are seen as a request would meet them.
class PrepareOptions : public ::testing::Test {
 protected:
  // The folder callback captures this and reads roaming_ when called, so the returned system must
  // not outlive the fixture.
  LaunchSystem system() const {
    LaunchSystem s;
    s.roaming_folder = [this] { return std::expected<fs::path, std::string>(roaming_.path()); };
    // Limits of 19 GB by free memory and 24 GB by installed memory lie far above the settings used
    // below, so the options show the settings themselves and not a reduced plan.
    s.memory = machine(32, 20);
    return s;
  }
  // The token and instance arguments are the launcher's own; the tests expect them ahead of the
  // player's JVM arguments.
  std::expected<PreparedOptions, std::string> prepare(const Json& payload) {
    mcl::LaunchAccount account;
    account.access_token = "at";
    return prepare_launch_options(system(), read_launch_request(payload), account,
                                  {"-Dlauncher.token=LT", "-Dlauncher.instance=INST_1"});
  }
  // Carries no identifier, no data directory and no client settings. Tests add to a fresh copy, so
  // a change made by one case does not leak into the next.
  static Json minimal() {
    return Json{{"instanceConfig", {{"name", "Survie"}, {"loadder", {{"minecraft_version", "1.20.1"}}}}}};
  }
  // Where the data goes when the request names no directory of its own.
  fs::path data() const { return roaming_ / ".AmbervaleMC Launcher"; }

  testsupport::TempDir roaming_;
};

TEST_F(PrepareOptions, AMinimalRequestTakesEveryDefault) {
  auto prepared = prepare(minimal());
  // Stops the test before the reference below is taken, since there is no options record to refer
  // to when the preparation failed.
  ASSERT_TRUE(prepared) << prepared.error();
  const mcl::LaunchOptions& o = prepared->options;
  EXPECT_EQ(o.root_dir, data().string());
  EXPECT_EQ(o.minecraft_version, "1.20.1");
  EXPECT_EQ(o.instance_name, "Survie");
  // Memory leaves as text in megabytes: 4 * 1024 gives "4096M".
  EXPECT_EQ(o.min_memory, "4096M");
  EXPECT_EQ(o.max_memory, "8192M");
  EXPECT_EQ(o.width, 1280u);
  EXPECT_EQ(o.height, 720u);
  EXPECT_EQ(o.download_concurrency, 15u);
  // Without a loader type the kind is the "no loader" value and install_loader stays false, though
  // the version and folder still get their default texts.
  EXPECT_EQ(o.loader_kind, mcl::kNoLoader);
  EXPECT_FALSE(o.install_loader);
  EXPECT_EQ(o.loader_version, "latest");
  EXPECT_EQ(o.loader_dir, "./loader");
  // Both names are added even though the request lists nothing to ignore.
  EXPECT_THAT(o.ignored_names, ElementsAre(".corvan-instance-id.json", ".corvan-nexo"));
  EXPECT_THAT(o.jvm_args, ElementsAre("-Dlauncher.token=LT", "-Dlauncher.instance=INST_1"));
  EXPECT_THAT(o.extra_game_args, IsEmpty());
  EXPECT_EQ(o.java_package_type, "jre");
  EXPECT_EQ(o.java_path, std::nullopt);
  EXPECT_EQ(o.custom_assets_url, std::nullopt);
  EXPECT_EQ(o.download_timeout_ms, 10000u);
  EXPECT_TRUE(o.intel_on_mac);
  EXPECT_FALSE(o.verify_files);
  EXPECT_FALSE(o.managed_files.has_value());
  EXPECT_EQ(o.account.access_token, "at");
  // No message in the plan: the default maximum of 8 fits the simulated machine, so there is
  // nothing to tell the player.
  EXPECT_EQ(prepared->memory, (MemoryPlan{std::nullopt, 4, 8}));
  EXPECT_FALSE(fs::exists(data() / "instances")) << "without an identifier no folder is made";
}

TEST_F(PrepareOptions, EverySettingIsRead) {
  Json payload = minimal();
  // update() replaces each top-level key as a whole, so the new "loadder" object has to repeat the
  // Minecraft version or it would be lost.
  payload["instanceConfig"].update(Json{{"id", "survie"},
                                        {"dataDirectory", "Other Data"},
                                        {"loadder", {{"loadder_type", "fabric"}, {"loadder_version", "0.15.0"},
                                                     {"minecraft_version", "1.20.1"}}},
                                        {"ignored", {".corvan-nexo", "options.txt", 3}},
                                        {"managed_files", {{"schema", 1}, {"files", {{{"path", "mods/a.jar"},
                                                                                      {"policy", "pack"}}}}}},
                                        {"url", "https://assets.example/list"},
                                        {"verify", true},
                                        {"graphics_backend", "vulkan"}});
  // The jvm_args list mixes heap flags, one ordinary flag, name=value pairs and entries that are
  // neither, so each way of sorting them shows in the results below.
  payload["configClient"] = {
      {"java_config",
       {{"java_memory", {{"min", 2}, {"max", 6}}},
        {"java_path", "/opt/java/bin/java"},
        {"jvm_args", {"-Xmx2G", " -Xms1G", "-XX:+UseG1GC", "FOO=a=b", "java_tool_options=x", "plain", "=v", ""}}}},
      {"launcher_config", {{"download_multi", 4}, {"intelEnabledMac", false}}},
      {"game_config", {{"screen_size", {{"width", 1920}, {"height", 1080}}}}}};
  auto prepared = prepare(payload);
  ASSERT_TRUE(prepared) << prepared.error();
  const mcl::LaunchOptions& o = prepared->options;
  // A dot is put in front of the requested directory name: "Other Data" becomes ".Other Data".
  EXPECT_EQ(o.root_dir, (roaming_ / ".Other Data").string());
  EXPECT_EQ(o.loader_kind, 2);
  EXPECT_TRUE(o.install_loader);
  EXPECT_EQ(o.loader_version, "0.15.0");
  // The request's names come first, without the number 3. Of the two built-in names only the
  // missing one is appended, so ".corvan-nexo" does not appear twice.
  EXPECT_THAT(o.ignored_names, ElementsAre(".corvan-nexo", "options.txt", ".corvan-instance-id.json"));
  ASSERT_TRUE(o.managed_files);
  EXPECT_EQ(o.managed_files->pack, std::set<std::string>{"mods/a.jar"});
  // Heap flags are gone, and entries without a leading dash are not passed to Java as arguments.
  EXPECT_THAT(o.jvm_args, ElementsAre("-Dlauncher.token=LT", "-Dlauncher.instance=INST_1", "-XX:+UseG1GC"));
  // An entry is split at its first equals sign, so "FOO=a=b" keeps "a=b" as its value. The refused
  // variable name, "plain" and the empty entry are dropped.
  EXPECT_EQ(o.env_vars, (std::vector<std::pair<std::string, std::string>>{{"FOO", "a=b"}, {"", "v"}}));
  EXPECT_EQ(o.custom_assets_url, "https://assets.example/list");
  EXPECT_TRUE(o.verify_files);
  EXPECT_THAT(o.extra_game_args, ElementsAre("--graphicsBackend", "vulkan"));
  EXPECT_EQ(o.java_path, "/opt/java/bin/java");
  EXPECT_EQ(o.min_memory, "2048M");
  EXPECT_EQ(o.max_memory, "6144M");
  EXPECT_EQ(o.download_concurrency, 4u);
  EXPECT_FALSE(o.intel_on_mac);
  EXPECT_EQ(o.width, 1920u);
  EXPECT_EQ(o.height, 1080u);
  // The instance folder is bound to the identifier.
  EXPECT_TRUE(fs::exists(roaming_ / ".Other Data" / "instances" / "Survie" / ".corvan-instance-id.json"));
}

TEST_F(PrepareOptions, LoaderNamesAndBlankJavaPaths) {
  // 255 stands for no loader. Names match exactly, so "Forge" with a capital falls there, as does
  // a value that is not text.
  const std::pair<Json, std::uint8_t> loaders[] = {{"forge", 0},    {"neoforge", 1}, {"fabric", 2},
                                                   {"legacyfabric", 3}, {"quilt", 4}, {"vanilla", 255},
                                                   {"Forge", 255},  {12, 255}};
  for (const auto& [type, kind] : loaders) {
    Json payload = minimal();
    payload["instanceConfig"]["loadder"]["loadder_type"] = type;
    auto prepared = prepare(payload);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->options.loader_kind, kind) << type;
    EXPECT_EQ(prepared->options.install_loader, kind != 255) << type;
  }
  // A path made only of blanks counts as absent; kept as it is, it would be taken for a Java
  // program to start.
  for (const Json& blank : {Json(""), Json("   "), Json(7)}) {
    Json payload = minimal();
    payload["configClient"] = {{"java_config", {{"java_path", blank}}}};
    EXPECT_EQ(prepare(payload)->options.java_path, std::nullopt) << blank;
  }
}

TEST_F(PrepareOptions, MemoryIsCheckedUnlessPreloading) {
  Json payload = minimal();
  // Only the minimum is set, so it is held against the default maximum: 10 is above 8 and the
  // launch is refused.
  payload["configClient"] = {{"java_config", {{"java_memory", {{"min", 10}}}}}};
  EXPECT_THAT(prepare(payload).error(), ::testing::StartsWith("Réglage mémoire invalide"));
  // 6 is still below the default maximum of 8.
  payload["configClient"]["java_config"]["java_memory"] = {{"min", 6}};
  EXPECT_TRUE(prepare(payload));
  // Both values take their defaults before the check, 4.5 for not being an integer and 0 for its
  // range, so the pair becomes 4 and 8 and passes.
  payload["configClient"]["java_config"]["java_memory"] = {{"min", 4.5}, {"max", 0}};
  EXPECT_EQ(prepare(payload)->options.min_memory, "4096M");

  payload["configClient"]["java_config"]["java_memory"] = {{"min", 10}, {"max", 8}};
  // The same kind of pair that is refused for a launch passes here: a preload skips the memory
  // check and writes the settings unchanged, minimum above maximum included.
  payload["preloadOnly"] = true;
  auto preload = prepare(payload);
  ASSERT_TRUE(preload) << preload.error();
  EXPECT_EQ(preload->options.min_memory, "10240M");
  EXPECT_EQ(preload->options.max_memory, "8192M");
  // No check was made, so there is no plan for later steps to compare with.
  EXPECT_EQ(preload->memory, std::nullopt);
}

TEST_F(PrepareOptions, Refusals) {
  Json no_version = minimal();
  no_version["instanceConfig"]["loadder"].erase("minecraft_version");
  EXPECT_EQ(prepare(no_version).error(), "version Minecraft manquante");

  // One name for each way to fail: empty, a lone dot, a separator, a trailing dot, a colon and a
  // control character.
  for (const Json& bad : {Json(""), Json("."), Json("a/b"), Json("x."), Json("a:b"), Json("tab\there")}) {
    Json payload = minimal();
    payload["instanceConfig"]["dataDirectory"] = bad;
    // With an identifier an accepted name would lead to an instance folder, which gives the check
    // for an empty roaming folder below its meaning.
    payload["instanceConfig"]["id"] = "survie";
    EXPECT_EQ(prepare(payload).error(), "Nom de dossier de données invalide") << bad;
  }
  // The loop shares one roaming folder, so a single look covers all the refused names.
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(roaming_.path()), {}), IsEmpty()) << "nothing created";

  LaunchSystem lost = system();
  lost.roaming_folder = [] { return std::expected<fs::path, std::string>(std::unexpected("unknown path")); };
  // The cause reported by the system is kept behind a prefix.
  EXPECT_EQ(prepare_launch_options(lost, read_launch_request(minimal()), {}, {}).error(), "data_dir indisponible: unknown path");

  Json bad_id = minimal();
  // Unlike the forgiving reads, an identifier of the wrong kind refuses the launch; dropping it
  // would start the instance without binding its folder.
  bad_id["instanceConfig"]["id"] = 12;
  EXPECT_EQ(prepare(bad_id).error(), "Identifiant d'instance invalide");
}

TEST_F(PrepareOptions, ARefusedDeclarationIsLoggedAndDropped) {
  // Has to exist before prepare() runs, or the message would be missed.
  testsupport::LogCapture logs;
  Json payload = minimal();
  // A declaration with an unsupported schema does not stop the launch: the options come out
  // without managed files and the log gives the reason, naming the kind of the value and not the
  // value.
  payload["instanceConfig"]["managed_files"] = {{"schema", 2}, {"files", Json::array()}};
  auto prepared = prepare(payload);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->options.managed_files);
  EXPECT_TRUE(logs.contains("[Pack] Declaration des fichiers geres ignoree (schema non pris en charge : entier)"));
}

}  // namespace
}  // namespace app::game
