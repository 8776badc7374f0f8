// The development services: the loopback stand-ins of the tests, stood up for a person (or a test) who wants to
// run the launcher against every service it calls, on one machine. `scripts/dev-services` builds and starts it.
//
//   ambervale_dev_services --cert <server.pem> --key <server.key> --state <folder> [--first-port N]
//                          [--java <java executable>] [--game-jar <jar>] [--page <html file>] [--sign-in-at-once]
//
// Each service runs on 127.0.0.1 over https with the given certificate, on consecutive ports from --first-port
// (default 8444; 0: ports the system picks): the backend (every route of the contract, and the front-end page at
// "/"), the Microsoft, Xbox Live, XSTS and Minecraft services (one server), the game's file mirror, the loader
// metadata, the update feed, the rank service and the session server. The update package is signed with a key kept
// in the state folder, so the build settings printed stay the same from one start to the next. It prints the build
// settings and the environment to run the launcher against them, then "ready", and serves until it gets SIGINT or
// SIGTERM.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_microsoft_services.hpp"
#include "tests/support/fake_signin_backend.hpp"
#include "tests/support/loader_meta_fake.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/minisign_signer.hpp"
#include "tests/support/rank_service_fake.hpp"
#include "tests/support/update_server_fake.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The front-end page: a regular file of at most 4 MiB.
std::optional<std::string> read_page(const fs::path& path) {
  constexpr std::uintmax_t kMaxPage = 4u << 20;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kMaxPage || ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text = read_file(path);
  if (text.size() > kMaxPage) return std::nullopt;
  return text;
}

// The update key's seed, kept in the state folder (made at the first start, owner-only).
core::crypto::Ed25519Seed update_seed(const fs::path& state) {
  core::crypto::Ed25519Seed seed{};
  const fs::path file = state / "update-key.seed";
  const std::string kept = read_file(file);
  if (kept.size() == seed.size()) {
    std::copy(kept.begin(), kept.end(), seed.begin());
    return seed;
  }
  const auto fresh = core::crypto::random_bytes(seed.size());
  std::copy(fresh.begin(), fresh.end(), seed.begin());
  fs::create_directories(state);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  return seed;
}

// "127.0.0.1:PORT" of an https base address.
std::string host_of(const std::string& base) {
  const auto start = base.find("://");
  std::string rest = start == std::string::npos ? base : base.substr(start + 3);
  const auto slash = rest.find('/');
  return slash == std::string::npos ? rest : rest.substr(0, slash);
}

int usage() {
  std::fprintf(stderr,
               "usage: ambervale_dev_services --cert <server.pem> --key <server.key> --state <folder> "
               "[--first-port N] [--java <java>] [--game-jar <jar>] [--page <html>] [--sign-in-at-once]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options{{"--first-port", "8444"}};
  bool at_once = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--sign-in-at-once") {
      at_once = true;
    } else if (name.starts_with("--") && i + 1 < argc) {
      options[name] = argv[++i];
    } else {
      return usage();
    }
  }
  if (!options.contains("--cert") || !options.contains("--key") || !options.contains("--state")) return usage();
  // 0: ports the system picks (the printed settings then change at every start; the tests use that).
  int first_port = -1;
  const std::string& port_text = options["--first-port"];
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), first_port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || first_port < 0 || first_port > 65000) {
    return usage();
  }
  std::string page;
  if (options.contains("--page")) {
    auto read = read_page(options["--page"]);
    if (!read) {
      std::fprintf(stderr, "dev-services: the page %s cannot be read (a file of at most 4 MiB)\n",
                   options["--page"].c_str());
      return 2;
    }
    page = std::move(*read);
  }

  // Nothing ends the program but a signal, which the main thread waits for.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testsupport::FakeHttpServer::serve_all_as({options["--cert"], options["--key"], first_port});

  // The backend first: its port is first_port, whatever else changes.
  testsupport::FakeBackend backend;
  testsupport::SigninRoutes signin(backend);
  if (options.contains("--page")) backend.set_front_page(page);

  testsupport::FakeMicrosoftServices::Options microsoft_options;
  microsoft_options.authorize_by_click = !at_once;
  testsupport::FakeMicrosoftServices microsoft(microsoft_options);

  testsupport::McMirror::Options mirror_options;
  mirror_options.asset_objects = 40;
  if (options.contains("--java")) mirror_options.host_java = options["--java"];
  if (options.contains("--game-jar")) mirror_options.client_jar = options["--game-jar"];
  testsupport::McMirror mirror(mirror_options);

  testsupport::LoaderMetaFake loaders;
  testsupport::UpdateServerFake updates;
  testsupport::RankServiceFake ranks;
  ranks.grant("vip");
  backend.set_managed_ranks(nlohmann::json::array({"vip", "builder"}));

  if (!backend.start() || !microsoft.start() || !mirror.start() || !loaders.start() || !updates.start() ||
      !ranks.start()) {
    std::fprintf(stderr, "dev-services: a service did not start (ports from %d taken?)\n", first_port);
    return 1;
  }

  // The server's copy of the example instance: its custom files come from the mirror.
  const nlohmann::json demo = {{"id", "demo"}, {"url", mirror.custom_assets_url()},
                                {"resource_packs", nlohmann::json::array()}};
  backend.reply("GET", "/api/launcher-client/config",
                testsupport::ScriptedReply(200, nlohmann::json{{"instances", nlohmann::json::array({demo})}}.dump()));

  // A newer program, signed with the kept key.
  const testsupport::MinisignSigner signer(update_seed(options["--state"]));
  const std::string package = "\x7f" "ELF stand-in package of the development services\n";
  updates.put_package("AmbervaleMC-99.0.0", package);
  updates.set_feed({{"version", "99.0.0"},
                    {"notes", "Paquet de demonstration des services de developpement"},
                    {"platforms",
                     {{"linux-x86_64", {{"url", updates.package_url("AmbervaleMC-99.0.0")},
                                        {"signature", signer.sign(package)}}}}}});

  const std::string backend_host = host_of(backend.url(""));
  std::printf("# Build settings (cmake -D...):\n");
  const std::vector<std::pair<std::string, std::string>> settings{
      {"AMBERVALE_FRONTEND_HOST", backend_host},
      {"AMBERVALE_FRONTEND_HOST_2", backend_host},
      {"AMBERVALE_BACKEND_HOST", backend_host},
      {"AMBERVALE_BACKEND_HOST_2", backend_host},
      {"AMBERVALE_MICROSOFT_AUTH_BASE", microsoft.base_url()},
      {"AMBERVALE_XBOX_USER_AUTH_BASE", microsoft.base_url()},
      {"AMBERVALE_XSTS_BASE", microsoft.base_url()},
      {"AMBERVALE_MINECRAFT_SERVICES_BASE", microsoft.base_url()},
      {"AMBERVALE_MICROSOFT_REDIRECT_URI", microsoft.base_url() + "/oauth20_desktop.srf"},
      {"AMBERVALE_VERSION_MANIFEST_BASE", mirror.base_url()},
      {"AMBERVALE_ASSET_OBJECTS_BASE", mirror.asset_object_base()},
      {"AMBERVALE_JAVA_RUNTIME_MANIFEST_BASE", mirror.base_url()},
      {"AMBERVALE_JAVA_PACKAGE_SERVICE_BASE", mirror.base_url()},
      {"AMBERVALE_FABRIC_META_BASE", loaders.meta_base(testsupport::LoaderMetaFake::Family::Fabric)},
      {"AMBERVALE_UPDATE_HOST", host_of(updates.base_url())},
      {"AMBERVALE_UPDATE_PUBKEY", signer.public_key_setting()},
      {"AMBERVALE_RANK_SERVICE_BASE", ranks.service_base()},
      {"AMBERVALE_SESSION_JOIN_URL", ranks.join_url()},
  };
  std::string line;
  for (const auto& [name, value] : settings) {
    std::printf("%s=%s\n", name.c_str(), value.c_str());
    line += " -D" + name + "=" + value;
  }
  std::printf("# As one line:\n#%s\n", line.c_str());
  std::printf("# Environment of the launcher: none needed (the page is the backend's \"/\": %s)\n",
              backend.url("/").c_str());
  std::string builds;
  for (const auto& build : testsupport::LoaderMetaFake::default_builds()) {
    builds += (builds.empty() ? "" : ", ") + build;
  }
  std::printf("# Example instance: id \"demo\", Minecraft %s, vanilla or Fabric (loader builds %s; \"latest\" is "
              "the first)\n",
              std::string(testsupport::McMirror::kRelease).c_str(), builds.c_str());
  std::printf("# Sign-in: %s\n", at_once ? "at once" : "a click on \"Se connecter\"");
  std::printf("ready\n");
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  std::printf("stopping\n");
  return 0;
}
