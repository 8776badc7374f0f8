#pragma once
// A loopback stand-in for the Fabric-family metadata services and a maven repository, on one server:
//
//   <base>/fabric        "/v2/versions" and "/v2/versions/loader/<minecraft>/<build>/profile/json"
//   <base>/legacyfabric  the same paths
//   <base>/quilt         "/v3/versions" and "/v3/versions/loader/<minecraft>/<build>/profile/json"
//   <base>/maven/<dir>/<file>   any path: a small jar of its own (HEAD gives its Content-Length)
//
// Each family starts with a versions document listing the mirror's three Minecraft versions and the loader
// builds of `default_builds()` (a beta first), and serves a profile for every listed (version, build) pair whose
// two libraries live on the fake maven. Tests can replace documents, make a path answer an error status, cut a
// body halfway, hold a request unanswered, and read the request log.
//
//     testsupport::LoaderMetaFake meta;
//     ASSERT_TRUE(meta.start());
//     services.fabric_meta_base = meta.meta_base(LoaderMetaFake::Family::Fabric);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_http_server.hpp"

namespace testsupport {

class LoaderMetaFake {
 public:
  enum class Family { Fabric, LegacyFabric, Quilt };
  static constexpr Family kFamilies[] = {Family::Fabric, Family::LegacyFabric, Family::Quilt};

  LoaderMetaFake();
  ~LoaderMetaFake();  // releases held requests, then stops
  LoaderMetaFake(const LoaderMetaFake&) = delete;
  LoaderMetaFake& operator=(const LoaderMetaFake&) = delete;

  bool start();
  void stop();

  std::string base_url() const;
  // "<base>/fabric", "<base>/legacyfabric" or "<base>/quilt": what a loader service setting holds.
  std::string meta_base(Family family) const;
  // "<base>/maven/": profiles use a library's "url" as a plain prefix, so it ends with '/'.
  std::string maven_url() const;

  static std::string_view family_name(Family family);  // "fabric", "legacyfabric", "quilt"
  static std::string_view api(Family family);          // "v2" or "v3"
  // The loader builds of every family's initial versions document, in listed order.
  static std::vector<std::string> default_builds();

  // Url paths (what the request log shows) of a family's two documents.
  std::string versions_path(Family family) const;
  std::string profile_path(Family family, std::string_view minecraft, std::string_view build) const;
  // The url path of a library on the fake maven, for a coordinate group:artifact:version.
  static std::string maven_path(std::string_view coordinate);

  // Replaces the family's versions document (any JSON value, or raw text that need not be JSON).
  void set_versions(Family family, const nlohmann::json& document);
  void set_versions_text(Family family, std::string text);
  // Serves `profile` for that version and build, in place of the generated one.
  void set_profile(Family family, std::string_view minecraft, std::string_view build, const nlohmann::json& profile);
  // The profile served for a listed pair unless replaced: id "<family>-loader-<build>-<minecraft>",
  // "inheritsFrom", a main class, and the libraries "org.ambervale.<family>:loader:<build>" and
  // "org.ambervale.<family>:intermediary:<minecraft>", both with the fake maven's url.
  nlohmann::json generated_profile(Family family, std::string_view minecraft, std::string_view build) const;

  // The bytes the fake maven serves at `url_path` unless replaced (a stored zip naming the path).
  static std::string maven_body(std::string_view url_path);
  // Serves `bytes` at `url_path` (below "/maven/") from now on.
  void put_maven(const std::string& url_path, std::string bytes);

  // From now on `url_path` answers `status` with an empty body; or its body is cut after half its bytes (the
  // full length is announced, then the connection closes); or, held, the first half is followed by silence
  // until `restore`, `release_held` or the end of the fake, and then the connection closes. A HEAD request of
  // a cut or held path is answered normally. `restore` serves the path normally again.
  void fail(const std::string& url_path, int status = 404);
  void cut(const std::string& url_path);
  void hold(const std::string& url_path);
  void restore(const std::string& url_path);
  void release_held();

  // "<METHOD> <url path>" of every request, in arrival order.
  std::vector<std::string> requests() const;
  std::size_t count(std::string_view method, std::string_view url_path) const;
  // Requests whose path starts with "/maven/".
  std::vector<std::string> maven_requests() const;
  void clear_requests();
  // True once "<METHOD> <url path>" was requested; false when `timeout` passed first.
  bool wait_for_request(std::string_view entry, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  enum class Mode { Fail, Cut, Hold };
  struct Behaviour {
    Mode mode = Mode::Fail;
    int status = 404;
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<std::string> document(const std::string& path) const;  // under the lock

  FakeHttpServer server_;
  // A plain mutex: the condition variables need one they can release, and a test fake has no state worth
  // recovering after a failure.
  mutable std::mutex mutex_;
  std::condition_variable released_;
  mutable std::condition_variable requested_;
  std::size_t release_generation_ = 0;
  bool closing_ = false;
  std::map<std::string, std::string> versions_;  // by family base path
  std::map<std::string, std::string> profiles_;  // by url path
  std::map<std::string, std::string> maven_;     // replaced maven files, by url path
  std::map<std::string, Behaviour> behaviours_;  // by url path
  std::vector<std::string> log_;
};

}  // namespace testsupport
