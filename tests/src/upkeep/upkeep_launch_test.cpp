// End to end: a launch through the launch engine with the calls the launch road makes around it (server
// configuration, launcher instance id, launch properties, folder repair, server pack archive put back), and an
// after-preparation hook that syncs the resource packs and checks the server pack. The loopback mirror delivers
// the packs as custom assets; the fake game (real Java 17) reports its arguments.

#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/lock/lock.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/launcher/launcher.hpp"
#include "platform/protect/protect.hpp"
#include "src/store/store.hpp"
#include "src/upkeep/acl_repair.hpp"
#include "src/upkeep/instance_config.hpp"
#include "src/upkeep/nexo_cache.hpp"
#include "src/upkeep/resource_packs.hpp"
#include "src/upkeep/server_pack.hpp"
#include "tests/mc-launcher/launch/launch_env.hpp"
#include "tests/src/upkeep/upkeep_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::upkeep {
namespace {

using namespace upkeep_testing;
using mcl::launch_testing::EventLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Report = std::pair<std::int64_t, std::string>;

// The tests play whole launches against a loopback mirror, with launch() as the common path. It
// merges the server's settings into the page's, repairs the instance folder, puts the parked
// server pack archive back and starts the engine; the engine calls the hook once the files are
// prepared. The hook syncs the packs, then checks the server pack, and its error ends the launch.
// Events, progress and logs come back in an Outcome. Folder, store and mirror belong to the
// fixture, so later launches in a test find what earlier ones left.
constexpr std::string_view kInstance = "survie";
// The value is easy to recognise, so the log lines can be searched for it.
constexpr std::string_view kLaunchToken = "LT-SECRET-31337";

// The 7z writer only writes to a path, so the bytes take a detour through a temporary file.
std::string seven_zip_bytes() {
  testsupport::TempDir tmp;
  write_7z(tmp / "p.7z", {{"pack.mcmeta", R"({"pack":{"pack_format":15}})"},
                          {"assets/minecraft/textures", "", SevenZipEntry::Kind::Folder},
                          {"assets/minecraft/textures/grass.png", "PNG-grass"}});
  return read(tmp / "p.7z");
}

struct Packs {
  std::string seven = seven_zip_bytes();
  std::string ambiance = zf::build_zip({{"pack.mcmeta", R"({"pack":{}})"}, {"sounds/rain.ogg", "OGG"}});
  std::string nexo = zf::build_zip(pack_entries());
};

// Built once and shared: the bytes the mirror delivers are the same ones the expected SHA-1 and
// MD5 are computed from.
const Packs& packs() {
  static const Packs p;
  return p;
}

testsupport::McMirror::Options mirror_options() {
  testsupport::McMirror::Options o;
  o.asset_objects = 20;
  // The paths are relative to the instance folder, so the engine itself places the packs in
  // resourcepacks before the hook runs.
  o.extra_custom_assets = {{"resourcepacks/Pack.7z", packs().seven},
                           {"resourcepacks/Ambiance.zip", packs().ambiance},
                           {"resourcepacks/nexo-survie.zip", packs().nexo}};
  return o;
}

// What GET /api/launcher-client/config answers: the instances with their server-owned settings.
Json server_config(std::string nexo_sha1, Json extra_packs = Json::array()) {
  Json resource_packs = Json::array({{{"name", "Pack.7z"}, {"forced", true}},
                                     {{"name", "Ambiance.zip"}, {"forced", false}},
                                     {{"name", "nexo-survie.zip"}, {"forced", true}, {"managed_by", "nexo"},
                                      {"sha1", nexo_sha1}}});
  // Extra packs follow the three fixed ones, so the first extra has index 3.
  for (const auto& p : extra_packs) resource_packs.push_back(p);
  // Placed ahead of the wanted instance, so the entry must be found by id, not by position.
  const Json other = {{"id", "autre"}, {"name", "Autre"}};
  // The ignored list names Pack but not Ambiance, so the zip stays an archive. The null and empty
  // settings go through the merge as well.
  const Json survie = {{"id", kInstance},
                       {"name", "Survie"},
                       {"whitelist_active", true},
                       {"whitelist", Json::array({{{"uuid", "0A1B2C3D4E5F"}, {"name", "joueur"}}})},
                       {"maintenance", {{"active", false}, {"message", ""}}},
                       {"verify", false},
                       {"ignored", Json::array({"options.txt", "resourcepacks/Pack"})},
                       {"managed_files", nullptr},
                       {"graphics_backend", nullptr},
                       {"url", ""},
                       {"resource_packs", resource_packs}};
  return Json{{"instances", Json::array({other, survie})}};
}

class UpkeepLaunch : public ::testing::Test {
 protected:
  // Started here and not in a constructor because ASSERT macros return from the function, which a
  // constructor does not allow.
  void SetUp() override { ASSERT_TRUE(mirror_.start()); }

  // The name contains a space, so paths below it must reach the Java process as single arguments.
  fs::path game() const { return dir_ / "Game Data"; }
  fs::path app_data() const { return dir_ / "App"; }
  fs::path inst() const { return game() / "instances" / std::string(kInstance); }
  fs::path rp() const { return inst() / "resourcepacks"; }

  struct Outcome {
    std::vector<mcl::LauncherEvent> events;
    std::vector<Report> progress;
    std::vector<std::string> logs;
    // Has to be recorded before the engine starts: a successful launch parks the archive again, so
    // afterwards there is nothing to see.
    bool archive_back_before_launch = false;
  };

  // One launch as the launch road makes it.
  Outcome launch(const Json& config_reply) {
    Outcome out;
    // Opened before the first call, so warnings from the merge, the repair and the hook all land
    // in the same list.
    testsupport::LogCapture logs;
    // The page's instanceConfig, overwritten by the server's entry for the instance.
    Json instance_config = {{"id", kInstance}, {"name", "Survie"}, {"resource_packs", Json::array()},
                            {"ignored", Json::array()}, {"url", "https://page.example/survie"}};
    // Points into config_reply, which outlives its use here; nothing is copied.
    const Json* entry = nullptr;
    for (const auto& e : config_reply.at("instances")) {
      if (e.value("id", "") == kInstance) entry = &e;
    }
    EXPECT_NE(entry, nullptr);
    apply_server_instance_config(instance_config, *entry);
    if (instance_config["whitelist_active"] == true) {
      // Both the id and the name differ in letter case from the whitelist entry, so an exact
      // comparison would turn the player away.
      EXPECT_TRUE(is_player_whitelisted(instance_config["whitelist"], "0a1b2c3d4e5f", "Joueur"));
    }
    // A maintenance block is present but inactive, which must read the same as no maintenance.
    EXPECT_EQ(read_maintenance(instance_config), std::nullopt);

    const std::string launcher_id = get_or_create_launcher_instance_id(store_);
    // The launch options settle the instance folder (the road binds it to the instance, creating it).
    fs::create_directories(inst());
    // The stored id goes into the launch properties, so it has to be settled before they are
    // built.
    const std::vector<std::string> properties = build_launch_token_args(kLaunchToken, launcher_id);

    // The repair on the blocking pool, waited for.
    std::promise<void> repaired;
    // post returns at once, and the lambda refers to the local promise, so the function must not
    // go on before the repair has ended. The next step also moves an archive into the folder being
    // repaired.
    asio::post(core::blocking_pool(), [&] {
      repair_instance_acl(inst(), app_data(), game());
      repaired.set_value();
    });
    repaired.get_future().wait();

    // A missing key gives a null value here, so the lookup also has to cope with something that is
    // not a list.
    const Json resource_packs = instance_config.value("resource_packs", Json());
    const auto nexo_pack = find_managed_nexo_pack(kInstance, resource_packs);
    // Succeeds on a first launch too, when nothing is parked yet. It must run before the engine
    // prepares files, or the engine would find the archive missing and download it again.
    EXPECT_TRUE(check_cached_pack_archive(inst(), kInstance, nexo_pack));
    out.archive_back_before_launch = fs::exists(rp() / "nexo-survie.zip");

    mcl::LaunchOptions options;
    options.account = mcl::launch_testing::test_account();
    options.root_dir = game().string();
    options.minecraft_version = std::string(testsupport::McMirror::kRelease);
    options.instance_name = std::string(kInstance);
    options.custom_assets_url = mirror_.custom_assets_url();
    options.java_path = std::string(mcl::launch_testing::kJava);
    options.client_jar = std::string(mcl::launch_testing::kFakeGameJar);
    options.min_memory = "32M";
    options.max_memory = "128M";
    // They go to the JVM as -D options, which the fake game prints back for FirstLaunch to read.
    options.jvm_args = properties;

    // Shared ownership keeps the list alive for as long as the engine holds the hook, and the lock
    // covers reports made on another thread.
    auto progress = std::make_shared<core::Guarded<std::vector<Report>>>();
    const auto entries = resource_pack_entries(instance_config);
    const auto ignored = ignored_names(instance_config);
    const std::string display = instance_config.value("name", std::string(kDefaultPackName));
    const fs::path data_dir = game();
    // Captures by value, so the engine can keep and call the hook without touching this function's
    // locals. The folder comes from the engine's arguments, not from the fixture.
    mcl::PreparedHook hook = [=](mcl::PreparedHookArgs args) -> std::expected<mcl::PreparedHookResult, mcl::LauncherError> {
      // The sync goes first because it writes the initial options.txt; the server pack is then
      // added to that list, which is why it comes last there.
      sync_server_resource_packs(args.game_dir, entries, ignored, data_dir,
                                 [progress](std::int64_t percent, const std::string& message) {
                                   core::lock_or_recover(*progress)->emplace_back(percent, message);
                                 });
      if (auto checked = verify_server_pack(args.game_dir, kInstance, nexo_pack, display); !checked) {
        // The pack error's text is passed on unchanged as an invalid-option error, and that is the
        // wording the launch ends with.
        return std::unexpected(mcl::LauncherError::invalid_option(checked.error().message));
      }
      return mcl::PreparedHookResult{};
    };

    mcl::LaunchSettings settings;
    // All four service addresses lead to the loopback mirror, so metadata, assets, the runtime
    // list and packages are requested there.
    settings.prepare.services.version_manifest_url = mirror_.version_manifest_url();
    settings.prepare.services.asset_object_base = mirror_.asset_object_base();
    settings.prepare.services.runtime_manifest_url = mirror_.runtime_manifest_url();
    settings.prepare.services.package_service_url = mirror_.package_service_url();
    auto [handle, receiver] = mcl::start_launch(std::move(options), std::move(hook), settings);
    EventLog log(std::move(receiver));
    EXPECT_TRUE(log.wait_for_end(std::chrono::seconds(120)));
    {
      // A structured binding lives to the end of the function. Moving the handle into this inner
      // scope destroys it here, before the wait for the event stream to close.
      const mcl::LaunchHandle done = std::move(handle);
    }
    EXPECT_TRUE(log.wait_closed(std::chrono::seconds(120)));
    // Read only after the stream has closed, so no late event is missed.
    out.events = log.events();
    out.progress = *core::lock_or_recover(*progress);
    out.logs = logs.messages();
    return out;
  }

  // The last line of the trace tells how the launch ended; without events the result is empty, so
  // the comparison fails with a readable message.
  static std::string ending(const std::vector<mcl::LauncherEvent>& events) {
    const auto t = mcl::launch_testing::trace(events);
    return t.empty() ? "" : t.back();
  }

  testsupport::McMirror mirror_{mirror_options()};
  testsupport::TempDir dir_{"upkeep-e2e-"};
  // Members are initialised in declaration order, and this one builds its paths from dir_, so it
  // must stay below it.
  core::Guarded<store::AppStore> store_{
      store::store_load(app_data() / "ambervale.json", platform::make_key_file_data_protector(dir_ / "keys"))};
  const std::string nexo_sha1_ = sha1_hex(packs().nexo);
  // The forced 7z stands before "fabric" and the optional zip after it with its extension. The
  // server pack is last although it is forced as well, because it is activated separately.
  const std::string options_line_ =
      "resourcePacks:[\"vanilla\",\"file/Pack\",\"fabric\",\"file/Ambiance.zip\",\"file/Survie\"]\n";
};

TEST_F(UpkeepLaunch, FirstLaunch) {
  const auto first = launch(server_config(nexo_sha1_));
  // Checked first because a failed launch would make the later expectations fail for unrelated
  // reasons.
  ASSERT_EQ(ending(first.events), "Finished:0:ended");

  // The packs: the 7z unpacked (and marked), the zip used as an archive, the server pack installed.
  EXPECT_EQ(read(rp() / "Pack/assets/minecraft/textures/grass.png"), "PNG-grass");
  // The zip was delivered but no ignored name asks for its folder form.
  EXPECT_FALSE(fs::exists(rp() / "Ambiance"));
  EXPECT_EQ(read(rp() / "Survie/.corvan-nexo.sha1"), nexo_sha1_);
  EXPECT_EQ(read(rp() / "Survie/.corvan-nexo.owner"), "survie");
  const auto markers = tree(game() / "cache/resource-packs");
  // Only the 7z has a marker in this cache; the server pack records its state inside its own
  // folder.
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers.begin()->second, "7z:" + md5_hex(packs().seven));
  EXPECT_THAT(first.progress,
              ElementsAre(Report{0, "Extraction de Pack.7z..."}, Report{100, "Extraction de Pack.7z..."}));
  EXPECT_EQ(read(inst() / "options.txt"), options_line_);
  // The archive parked in the pack cache.
  EXPECT_FALSE(fs::exists(rp() / "nexo-survie.zip"));
  EXPECT_EQ(read(inst() / ".corvan-nexo/survie/pack.zip"), packs().nexo);

  // The game saw the five launch properties; the launcher instance id is the stored one.
  const std::string stored = *store::get_config_value(*core::lock_or_recover(store_), "launcher_instance_id");
  const auto output = mcl::launch_testing::game_output(first.events);
  const auto jvm = mcl::launch_testing::report_lines(output, "JVM -Dlauncher.");
  // Stops here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(jvm.size(), 5u) << output;
  EXPECT_EQ(jvm[0], "token=" + std::string(kLaunchToken));
  EXPECT_EQ(jvm[1], "instance=" + stored);
  EXPECT_EQ(jvm[2], "brand=AmbervaleMC");
  EXPECT_EQ(jvm[3], "version=1.0.17");
  // The value changes with each run, so only its form is checked.
  EXPECT_THAT(jvm[4], ::testing::MatchesRegex("timestamp=[0-9]{13}"));
  // The repair found a healthy instance folder and recorded it.
  EXPECT_TRUE(fs::exists(acl_heal_marker_path(app_data(), inst())));
  for (const auto& line : first.logs) EXPECT_THAT(line, ::testing::Not(HasSubstr(kLaunchToken)));
}

TEST_F(UpkeepLaunch, LaterLaunches) {
  ASSERT_EQ(ending(launch(server_config(nexo_sha1_)).events), "Finished:0:ended");
  const std::string nexo_url = "/files/custom/resourcepacks/nexo-survie.zip";
  // Counted after the first launch, so any later request for the archive shows as a difference.
  const std::size_t downloads = mirror_.request_count(nexo_url);
  write(rp() / "Pack/sentinel", "kept");

  // Second launch: the archive is put back before preparation, nothing is unpacked or downloaded again.
  const auto second = launch(server_config(nexo_sha1_));
  ASSERT_EQ(ending(second.events), "Finished:0:ended");
  EXPECT_TRUE(second.archive_back_before_launch);
  // The archive put back before preparation satisfies the engine, so it does not ask the mirror
  // for it again.
  EXPECT_EQ(mirror_.request_count(nexo_url), downloads);
  EXPECT_EQ(read(rp() / "Pack/sentinel"), "kept");
  // The marker and the filled folder are both current, so the sync makes no progress call at all.
  EXPECT_THAT(second.progress, IsEmpty());
  EXPECT_EQ(read(inst() / "options.txt"), options_line_);

  // A changed server SHA-1 fails the launch with the check's text.
  const auto changed = launch(server_config(std::string(40, '0')));
  // The hook fails before the parking step, so the archive stays in resourcepacks and has to be
  // moved to the cache by hand for the next comparison.
  EXPECT_EQ(ending(changed.events),
            "Error:invalid option: Le pack Nexo a change ou son telechargement est incomplet ; relancez la "
            "verification.");

  // A hostile pack name only logs its warning and changes nothing.
  fs::rename(rp() / "nexo-survie.zip", inst() / ".corvan-nexo/survie/pack.zip");
  // Taken with the archive parked, which is the state a finished launch leaves; otherwise its move
  // alone would make the two listings differ.
  const auto before = tree(game());
  const auto hostile = launch(server_config(nexo_sha1_, Json::array({{{"name", "../../evil.7z"}, {"forced", true}}})));
  ASSERT_EQ(ending(hostile.events), "Finished:0:ended");
  EXPECT_THAT(hostile.logs, ::testing::Contains(::testing::StartsWith("[VEXL] pack ignore (nom non sur) : pack ")));
  // The warning identifies the pack by its position, so no part of the received name may appear in
  // the log.
  EXPECT_THAT(hostile.logs, ::testing::Not(::testing::Contains(::testing::HasSubstr("evil"))));
  // Compares the whole game folder with its file contents, so a stray file, a new marker or a
  // rewritten options.txt would be noticed.
  EXPECT_EQ(tree(game()), before);
  // From resourcepacks, two steps up end in the instances folder; this checks the game folder
  // above it as well.
  EXPECT_FALSE(fs::exists(game() / "evil.7z"));
}

}  // namespace
}  // namespace app::upkeep
