// The server's instance configuration over the page's, the whitelist and maintenance readers, the launcher
// instance id and the launch properties.

#include "src/upkeep/instance_config.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/protect/protect.hpp"
#include "src/store/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::upkeep {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Keys the server owns take its value, or null when it sends none: whitelist_active goes from true
// to null, and ignored loses its list. Keys the server does not own, such as id, name and extra,
// stay as the page sent them. Two keys differ: url is replaced only by a non-empty text, and
// resource_packs becomes an empty array when the server's value is not an array.
TEST(ApplyServerConfig, ServerOwnedKeysReplaceThePages) {
  Json page = {{"id", "survie"},           {"name", "Survie"},  {"ignored", {"mods/x.jar"}},
               {"verify", true},           {"url", "https://page"}, {"resource_packs", {{{"name", "a.zip"}}}},
               {"whitelist_active", true}, {"extra", 1}};
  const Json server = {{"whitelist", {"Alex"}},
                       {"verify", false},
                       {"maintenance", {{"active", false}}},
                       {"managed_files", {{"pack", Json::array()}}},
                       {"graphics_backend", "vulkan"},
                       {"resource_packs", {{"not", "an array"}}},
                       {"url", ""}};
  apply_server_instance_config(page, server);
  EXPECT_EQ(page, (Json{{"id", "survie"},
                        {"name", "Survie"},
                        {"extra", 1},
                        {"url", "https://page"},  // an empty server url leaves the page's
                        {"whitelist_active", nullptr},
                        {"whitelist", {"Alex"}},
                        {"verify", false},
                        {"ignored", nullptr},
                        {"maintenance", {{"active", false}}},
                        {"managed_files", {{"pack", Json::array()}}},
                        {"graphics_backend", "vulkan"},
                        {"resource_packs", Json::array()}}));

  Json without_url = {{"id", "x"}};
  apply_server_instance_config(without_url, Json::object());
  // With no url on either side the key stays absent; it is not filled with null as the other
  // server keys are.
  EXPECT_FALSE(without_url.contains("url"));
  apply_server_instance_config(without_url, {{"url", "https://server"}, {"resource_packs", {{{"name", "p.zip"}}}}});
  EXPECT_EQ(without_url["url"], "https://server");
  EXPECT_EQ(without_url["resource_packs"], Json::parse(R"([{"name":"p.zip"}])"));

  // A page value that is not an object is left untouched, not turned into one.
  Json not_an_object = Json::array();
  apply_server_instance_config(not_an_object, server);
  EXPECT_EQ(not_an_object, Json::array());
}

TEST(Whitelist, Table) {
  const std::string uuid = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  struct Case {
    Json whitelist;
    std::string uuid, name;
    bool expected;
  };
  // An entry is a text, compared with both the uuid and the name, or an object with either key.
  // Case and dashes do not count in a uuid: "0A1B2C3D4E5F-6789ABCDEF-0123456789" and the player's
  // uuid both reduce to 0a1b2c3d4e5f6789abcdef0123456789. Values that are not text match nobody,
  // an empty entry does not match an empty player, and a null or empty list admits no one. Names
  // ignore case beyond ASCII: a capital sigma has two small forms, and the one ending a word must
  // match as well.
  const Case cases[] = {
      {nullptr, uuid, "Alex", false},
      {Json::array(), uuid, "Alex", false},
      {{"0A1B2C3D4E5F-6789ABCDEF-0123456789"}, uuid, "Alex", true},
      {{"ALEX"}, uuid, "alex", true},
      {{{{"name", "aLeX"}}}, uuid, "Alex", true},
      {{{{"uuid", 12}}, {{"name", 5}}}, uuid, "Alex", false},
      {{{{"uuid", "0a1b2c3d4e5f6789abcdef0123456789"}}}, uuid, "Steve", true},
      {{""}, "", "", false},
      {{{{"uuid", ""}, {"name", ""}}}, "", "", false},
      {{"Émile"}, uuid, "éMILE", true},
      {{"ΟΔΥΣΣΕΥΣ"}, uuid, "οδυσσευς", true},  // final sigma
      {{42, true}, uuid, "Alex", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_player_whitelisted(c.whitelist, c.uuid, c.name), c.expected) << c.whitelist.dump() << " " << c.name;
  }
}

TEST(Maintenance, Table) {
  // Only the boolean true switches maintenance on; the text "true" does not. No value means the
  // server is open, so an active maintenance whose message is empty or not a text still has to
  // return something, the default sentence.
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {Json::object(), std::nullopt},
      {{{"maintenance", {{"active", "true"}}}}, std::nullopt},
      {{{"maintenance", {{"active", false}, {"message", "x"}}}}, std::nullopt},
      {{{"maintenance", {{"active", true}, {"message", ""}}}}, "Serveur en maintenance"},
      {{{"maintenance", {{"active", true}, {"message", 3}}}}, "Serveur en maintenance"},
      {{{"maintenance", {{"active", true}, {"message", "Retour a 18h"}}}}, "Retour a 18h"},
      {{{"maintenance", nullptr}}, std::nullopt},
  };
  for (const auto& [config, expected] : cases) EXPECT_EQ(read_maintenance(config), expected) << config.dump();
}

TEST(LaunchProperties, FiveTextsInOrder) {
  using namespace std::chrono;
  // The last 999,999 nanoseconds are cut off and not rounded: 1,700,000,000 s and 123.999999 ms
  // give 1700000000123. Adding nanoseconds compiles only where system_clock is that fine, as in
  // libstdc++.
  const auto at = system_clock::time_point(seconds(1'700'000'000) + nanoseconds(123'999'999));
  // The space in the token stays as it is, without quotes, since each text is one whole argument.
  EXPECT_THAT(build_launch_token_args("tok en", "INST_1", at),
              ElementsAre("-Dlauncher.token=tok en", "-Dlauncher.instance=INST_1", "-Dlauncher.brand=AmbervaleMC",
                          "-Dlauncher.version=1.0.17", "-Dlauncher.timestamp=1700000000123"));
  // Five seconds before 1970 would be -5000; times before the epoch are held at 0.
  EXPECT_EQ(build_launch_token_args("t", "i", system_clock::time_point(-seconds(5)))[4], "-Dlauncher.timestamp=0");
}

TEST(LaunchLists, FromTheInstanceConfig) {
  const Json config = Json::parse(R"({"resource_packs":[{"name":"a.zip","forced":true},{"forced":true},
      {"name":5},{"name":"b.7z","forced":"yes"},"c.zip"],"ignored":["x",1,"resourcepacks/y"]})");
  // An entry needs a text as its name, so the nameless one, the one named 5 and the bare "c.zip"
  // are dropped. forced counts only as the boolean true: "yes" keeps b.7z in the list but not
  // forced.
  EXPECT_THAT(resource_pack_entries(config),
              ElementsAre(ResourcePackEntry{"a.zip", true}, ResourcePackEntry{"b.7z", false}));
  EXPECT_THAT(ignored_names(config), ElementsAre("x", "resourcepacks/y"));
  // An object in place of the array gives an empty list, not an error.
  EXPECT_TRUE(resource_pack_entries(Json{{"resource_packs", {{"name", "a"}}}}).empty());
  EXPECT_TRUE(ignored_names(Json::object()).empty());
}

class InstanceIdTest : public ::testing::Test {
 protected:
  // Each call reads the file again with the same key file, so a second load sees only what was
  // really saved.
  store::AppStore load() { return store::store_load(dir / "data/ambervale.json", protector); }
  testsupport::TempDir dir;
  // Uses dir, which therefore has to be declared before it: members are initialised in the order
  // of their declaration.
  std::shared_ptr<platform::DataProtector> protector = platform::make_key_file_data_protector(dir / "keys");
};

TEST_F(InstanceIdTest, OneIdForConcurrentCallersThatSurvivesAReload) {
  std::string id;
  {
    // The store lives only in this block, so the reload below cannot get the id from memory.
    core::Guarded<store::AppStore> shared{load()};
    // Each thread writes only its own slot and the vector is never resized, so the slots need no
    // lock. The joins come before the first read.
    std::vector<std::string> seen(8);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // All eight callers may find the store without an id. They agree only if looking for the id
      // and creating it happen as one step; otherwise two of them could each make their own.
      callers.emplace_back([&, i] { seen[i] = get_or_create_launcher_instance_id(shared); });
    }
    for (auto& t : callers) t.join();
    id = seen[0];
    EXPECT_THAT(seen, Each(id));
    EXPECT_THAT(id, MatchesRegex("INST_[0-9a-f]{32}"));
  }
  core::Guarded<store::AppStore> reloaded{load()};
  EXPECT_EQ(get_or_create_launcher_instance_id(reloaded), id);
}

TEST_F(InstanceIdTest, EmptyIsReplacedAnyOtherTextKept) {
  core::Guarded<store::AppStore> shared{load()};
  {
    // The scope gives the lock back before the next call, which needs the same guarded store for
    // itself.
    auto s = core::lock_or_recover(shared);
    store::set_config_value(*s, "launcher_instance_id", "", std::nullopt);
  }
  const std::string made = get_or_create_launcher_instance_id(shared);
  // "INST_" is 5 characters and the hex digits are 32, so a fresh id has 37.
  EXPECT_EQ(made.size(), 37u);
  {
    auto s = core::lock_or_recover(shared);
    store::set_config_value(*s, "launcher_instance_id", "not the usual form", std::nullopt);
  }
  // The stored text is not checked against the INST_ form; only an empty one is replaced.
  EXPECT_EQ(get_or_create_launcher_instance_id(shared), "not the usual form");
}

}  // namespace
}  // namespace app::upkeep
