#pragma once
// A loopback stand-in for the Forge and NeoForge services and the five maven repositories their libraries are
// looked for in, on one server. Bases (what the loader service settings hold):
//
//   <base>/files         Forge files service: "/net/minecraftforge/forge/{maven-metadata.json,
//                        promotions_slim.json,<build>/meta.json}"
//   <base>/forge-maven   Forge maven: "/net/minecraftforge/forge/<v>/forge-<v>-<classifier>.<ext>"; first mirror
//   <base>/neoforged     NeoForge maven: "/api/maven/versions/releases/net/neoforged/{forge,neoforge}" and
//                        "/releases/net/neoforged/{forge,neoforge}/<v>/<artifact>-<v>-installer.jar"; its
//                        "/releases" is the second mirror
//   <base>/creeperhost, <base>/mojang   third and fourth mirrors
//   <base>/central       Maven Central; its "/maven2" is the fifth mirror
//
// Nothing is served until a test puts it there (documents as JSON, artifacts and libraries as bytes); every
// other path answers 404. HEAD requests get the Content-Length of what GET would send. A path can be made to
// answer an error status or to cut its body halfway (a HEAD of a cut path is answered normally). Every request
// is logged as "<METHOD> <url path>".
//
//     testsupport::ForgeServicesFake forge;
//     ASSERT_TRUE(forge.start());
//     forge.put(ForgeServicesFake::library_path(ForgeServicesFake::Mirror::NeoForge, "a/b/1/b-1.jar"), bytes);

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_http_server.hpp"

namespace testsupport {

class ForgeServicesFake {
 public:
  // The library mirrors, in the order the installers probe them.
  enum class Mirror { ForgeMaven, NeoForge, CreeperHost, Mojang, MavenCentral };
  static constexpr Mirror kMirrors[] = {Mirror::ForgeMaven, Mirror::NeoForge, Mirror::CreeperHost, Mirror::Mojang,
                                        Mirror::MavenCentral};

  ForgeServicesFake();
  ~ForgeServicesFake();
  ForgeServicesFake(const ForgeServicesFake&) = delete;
  ForgeServicesFake& operator=(const ForgeServicesFake&) = delete;

  bool start();
  void stop();

  std::string base_url() const;
  std::string forge_files_base() const;
  std::string forge_maven_base() const;
  std::string neoforge_maven_base() const;
  std::string creeperhost_maven_base() const;
  std::string mojang_libraries_base() const;
  std::string maven_central_base() const;

  // Url paths (what `put` takes and the request log shows).
  static std::string forge_metadata_path();                      // maven-metadata.json
  static std::string promotions_path();                          // promotions_slim.json
  static std::string forge_meta_path(std::string_view build);   // <build>/meta.json
  static std::string forge_artifact_path(std::string_view version, std::string_view classifier,
                                         std::string_view extension);
  static std::string neoforge_versions_path(bool legacy_line);
  static std::string neoforge_installer_path(bool legacy_line, std::string_view version);
  // A library file below a mirror: `relative` is "<maven dir>/<file>".
  static std::string library_path(Mirror mirror, std::string_view relative);

  // Serves `body` (or the document) at `url_path` from now on; `remove` stops serving it.
  void put(const std::string& url_path, std::string body);
  void put_json(const std::string& url_path, const nlohmann::json& document);
  void remove(const std::string& url_path);

  // From now on `url_path` answers `status` with an empty body, or cuts its body after half its bytes (the full
  // length announced, then the connection closes). `restore` serves it normally again.
  void fail(const std::string& url_path, int status = 404);
  void cut(const std::string& url_path);
  void restore(const std::string& url_path);

  // "<METHOD> <url path>" of every request, in arrival order.
  std::vector<std::string> requests() const;
  std::size_t count(std::string_view method, std::string_view url_path) const;
  void clear_requests();

 private:
  enum class Mode { Fail, Cut };
  struct Behaviour {
    Mode mode = Mode::Fail;
    int status = 404;
  };
  void handle(const httplib::Request& req, httplib::Response& res);

  FakeHttpServer server_;
  // A plain mutex: a test fake has no state worth recovering after a failure.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, Behaviour> behaviours_;
  std::vector<std::string> log_;
};

}  // namespace testsupport
