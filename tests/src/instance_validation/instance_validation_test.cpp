// The server's instance configuration before a launch: what it copies over the page's, whom it refuses, and how
// it lets the launch go on when it cannot check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/instance_validation/instance_validation.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_on.hpp"

namespace app::instance_validation {
namespace {

using ::testing::ElementsAre;

struct Fetcher {
  std::expected<ConfigReply, std::string> reply = ConfigReply{200, "{}"};
  std::vector<core::http::Headers> requests;

  ConfigFetch fetch() {
    return [this](core::http::Headers headers) -> core::Task<std::expected<ConfigReply, std::string>> {
      requests.push_back(std::move(headers));
      co_return reply;
    };
  }
};

Json page_payload(Json id = "survie") {
  return Json{{"instanceConfig",
               {{"id", id}, {"name", "Survie"}, {"whitelist_active", false}, {"verify", true}, {"url", "page"}}}};
}

Json reply_with(Json entry) {
  return Json{{"instances", Json::array({Json{{"id", "autre"}, {"maintenance", {{"active", true}}}}, entry})}};
}

std::optional<CommandError> validate(Json& payload, Fetcher& fetcher, std::optional<std::string> token = "tok",
                                     std::string uuid = "0a1b2c", std::string name = "Joueur") {
  const Json id = core::json::find(payload, "/instanceConfig/id") ? *core::json::find(payload, "/instanceConfig/id")
                                                                   : Json();
  return testsupport::run_on(core::shared_runtime().executor(),
                             validate_server_instance_config(payload, id, std::move(token), std::move(uuid),
                                                             std::move(name), fetcher.fetch()));
}

TEST(ServerConfigCheck, TheRequestCarriesTheBearerThePlayerAndTheCapabilities) {
  Fetcher fetcher;
  Json payload = page_payload();
  EXPECT_EQ(validate(payload, fetcher), std::nullopt);
  ASSERT_EQ(fetcher.requests.size(), 1u);
  EXPECT_EQ(fetcher.requests[0], (core::http::Headers{{"Authorization", "Bearer tok"},
                                                      {"Content-Type", "application/json"},
                                                      {"x-minecraft-uuid", "0a1b2c"},
                                                      {"x-corv-capabilities",
                                                       "managed-files.v1, graphics-backend.v1, preload-only.v1"}}));
}

TEST(ServerConfigCheck, NothingToCheckOrNoWayToCheckLetsTheLaunchGoOn) {
  testsupport::LogCapture logs;
  struct Case {
    const char* what;
    Json id;
    std::optional<std::string> token;
    std::expected<ConfigReply, std::string> reply;
    std::size_t requests;
    std::string log;
  };
  const Case cases[] = {
      {"no id", nullptr, "tok", ConfigReply{200, "{}"}, 0, ""},
      {"no token", "survie", std::nullopt, ConfigReply{200, "{}"}, 0, ""},
      {"empty token", "survie", "", ConfigReply{200, "{}"}, 0, ""},
      {"no reply", "survie", "tok", std::unexpected(std::string("connexion refusee")), 1,
       "[SECURITY] Impossible de verifier la config serveur: connexion refusee"},
      {"404", "survie", "tok", ConfigReply{404, ""}, 1, "[SECURITY] API Error: 404"},
      {"500", "survie", "tok", ConfigReply{500, "{}"}, 1, "[SECURITY] API Error: 500"},
      {"not JSON", "survie", "tok", ConfigReply{200, "<html>"}, 1, "[SECURITY] Reponse config serveur illisible: "},
      {"not listed", "survie", "tok", ConfigReply{200, reply_with(Json{{"id", "x"}}).dump()}, 1,
       "[SECURITY] Instance absente de la config serveur (mode offline)"},
      {"text id against a numeric one", "12", "tok", ConfigReply{200, reply_with(Json{{"id", 12}}).dump()}, 1,
       "[SECURITY] Instance absente de la config serveur (mode offline)"},
  };
  for (const auto& c : cases) {
    logs.clear();
    Fetcher fetcher;
    fetcher.reply = c.reply;
    Json payload = page_payload(c.id);
    const Json before = payload;
    EXPECT_EQ(validate(payload, fetcher, c.token), std::nullopt) << c.what;
    EXPECT_EQ(fetcher.requests.size(), c.requests) << c.what;
    EXPECT_EQ(payload, before) << c.what;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.what;
    }
  }
}

TEST(ServerConfigCheck, TheServersEntryReplacesThePagesValues) {
  Fetcher fetcher;
  const Json first = {{"id", "survie"}, {"verify", false}, {"url", "server"}};
  const Json second = {{"id", "survie"}, {"verify", "second"}};
  const Json reply = {{"instances", Json::array({first, second})}};
  fetcher.reply = ConfigReply{200, reply.dump()};
  Json payload = page_payload();
  EXPECT_EQ(validate(payload, fetcher), std::nullopt);
  const Json& config = payload["instanceConfig"];
  EXPECT_EQ(config["verify"], false) << "the first entry of that id";
  EXPECT_EQ(config["url"], "server");
  EXPECT_EQ(config["whitelist_active"], nullptr) << "an entry without it turns the page's off";
  EXPECT_EQ(config["resource_packs"], Json::array());
}

TEST(ServerConfigCheck, WhitelistBeforeMaintenance) {
  const Json whitelist = Json::array({"0A1B-2C", Json{{"name", "AMI"}}});
  struct Case {
    const char* what;
    Json entry;
    std::string uuid, name;
    std::optional<CommandError> refusal;
  };
  const Json maintenance = {{"active", true}, {"message", "Retour a 18h"}};
  const Case cases[] = {
      {"listed by uuid", {{"whitelist_active", true}, {"whitelist", whitelist}}, "0a1b2c", "x", std::nullopt},
      {"listed by name", {{"whitelist_active", true}, {"whitelist", whitelist}}, "ffff", "ami", std::nullopt},
      {"not listed", {{"whitelist_active", true}, {"whitelist", whitelist}}, "ffff", "x", not_whitelisted()},
      {"empty list", {{"whitelist_active", true}, {"whitelist", Json::array()}}, "0a1b2c", "x",
       not_whitelisted()},
      {"inactive list", {{"whitelist_active", "true"}, {"whitelist", Json::array()}}, "ffff", "x", std::nullopt},
      {"maintenance", {{"maintenance", maintenance}}, "0a1b2c", "x", app::maintenance("Retour a 18h")},
      {"maintenance without message", {{"maintenance", {{"active", true}, {"message", ""}}}}, "a", "b",
       app::maintenance("Serveur en maintenance")},
      {"maintenance off", {{"maintenance", {{"active", "yes"}, {"message", "x"}}}}, "a", "b", std::nullopt},
      {"whitelisted, in maintenance", {{"whitelist_active", true}, {"whitelist", whitelist}, {"maintenance", maintenance}},
       "0a1b2c", "x", app::maintenance("Retour a 18h")},
      {"not whitelisted, in maintenance",
       {{"whitelist_active", true}, {"whitelist", whitelist}, {"maintenance", maintenance}}, "ffff", "x",
       not_whitelisted()},
  };
  for (const auto& c : cases) {
    Json entry = c.entry;
    entry["id"] = "survie";
    Fetcher fetcher;
    fetcher.reply = ConfigReply{200, reply_with(entry).dump()};
    Json payload = page_payload();
    EXPECT_EQ(validate(payload, fetcher, "tok", c.uuid, c.name), c.refusal) << c.what;
  }
}

}  // namespace
}  // namespace app::instance_validation
