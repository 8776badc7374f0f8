/*
 * Answers http requests from two maps keyed by url path, one holding bodies and one holding
 * misbehaviours, and logs each request before it picks the answer. Tests build their keys with the
 * static path functions and fill the maps through the put, fail and cut calls; the handler then
 * looks the request path up in both maps. A key must therefore equal the path the server sees:
 * leading slash included, base url left out. Test threads and server workers share the maps and
 * the log under one mutex, so answers can be changed while the server runs.
 */
#include "tests/support/forge_services_fake.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace testsupport {

namespace {

constexpr std::string_view kFiles = "/files";
constexpr std::string_view kForgeMaven = "/forge-maven";
constexpr std::string_view kNeoForged = "/neoforged";
constexpr std::string_view kCreeperHost = "/creeperhost";
constexpr std::string_view kMojang = "/mojang";
constexpr std::string_view kCentral = "/central";
// Carries a slash at both ends, so it sits between a root and a file name without further
// separators.
constexpr std::string_view kForgeArtifacts = "/net/minecraftforge/forge/";

// Each view is copied into a string first because two string_views cannot be joined with +.
std::string text(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  return std::string(a) + std::string(b) + std::string(c);
}

}  // namespace

ForgeServicesFake::ForgeServicesFake() {
  server_.server().set_tcp_nodelay(true);
  // The server takes ownership of the pool this returns. A worker is busy for as long as its
  // connection is, so 16 of them bound how many connections are served at once.
  server_.server().new_task_queue = [] { return new httplib::ThreadPool(16); };
  // httplib routes HEAD requests to Get handlers too, so this one pattern covers both methods on
  // every path.
  server_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

// Members are destroyed in reverse order, the maps and the mutex before server_, so the server has
// to stop here, while the state its handler uses still exists.
ForgeServicesFake::~ForgeServicesFake() { stop(); }

bool ForgeServicesFake::start() { return server_.start(); }
void ForgeServicesFake::stop() { server_.stop(); }

std::string ForgeServicesFake::base_url() const { return server_.base_url(); }
std::string ForgeServicesFake::forge_files_base() const { return text(base_url(), kFiles); }
std::string ForgeServicesFake::forge_maven_base() const { return text(base_url(), kForgeMaven); }
std::string ForgeServicesFake::neoforge_maven_base() const { return text(base_url(), kNeoForged); }
std::string ForgeServicesFake::creeperhost_maven_base() const { return text(base_url(), kCreeperHost); }
std::string ForgeServicesFake::mojang_libraries_base() const { return text(base_url(), kMojang); }
std::string ForgeServicesFake::maven_central_base() const { return text(base_url(), kCentral); }

std::string ForgeServicesFake::forge_metadata_path() { return text(kFiles, kForgeArtifacts, "maven-metadata.json"); }
std::string ForgeServicesFake::promotions_path() { return text(kFiles, kForgeArtifacts, "promotions_slim.json"); }
std::string ForgeServicesFake::forge_meta_path(std::string_view build) {
  return text(kFiles, kForgeArtifacts, text(build, "/meta.json"));
}

// The extension is passed without its dot: "1.20.1-47.2.0", "installer", "jar" gives
// "/forge-maven/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar".
std::string ForgeServicesFake::forge_artifact_path(std::string_view version, std::string_view classifier,
                                                   std::string_view extension) {
  return text(kForgeMaven, kForgeArtifacts, text(version, "/forge-", version)) +
         text("-", classifier, text(".", extension));
}

std::string ForgeServicesFake::neoforge_versions_path(bool legacy_line) {
  return text(kNeoForged, "/api/maven/versions/releases/net/neoforged/", legacy_line ? "forge" : "neoforge");
}

std::string ForgeServicesFake::neoforge_installer_path(bool legacy_line, std::string_view version) {
  const std::string artifact = legacy_line ? "forge" : "neoforge";
  return text(kNeoForged, "/releases/net/neoforged/", artifact) + text("/", version, "/") + artifact +
         text("-", version, "-installer.jar");
}

// `relative` must not start with a slash, since one is added here. NeoForge and Maven Central keep
// their libraries one directory below their base, hence the longer roots.
std::string ForgeServicesFake::library_path(Mirror mirror, std::string_view relative) {
  std::string root;
  switch (mirror) {
    case Mirror::ForgeMaven:
      root = kForgeMaven;
      break;
    case Mirror::NeoForge:
      root = text(kNeoForged, "/releases");
      break;
    case Mirror::CreeperHost:
      root = kCreeperHost;
      break;
    case Mirror::Mojang:
      root = kMojang;
      break;
    case Mirror::MavenCentral:
      root = text(kCentral, "/maven2");
      break;
  }
  return root + "/" + std::string(relative);
}

// Replaces an earlier body but leaves the path's behaviour alone: a failing path keeps failing
// until `restore`.
void ForgeServicesFake::put(const std::string& url_path, std::string body) {
  std::lock_guard lock(mutex_);
  bodies_[url_path] = std::move(body);
}

void ForgeServicesFake::put_json(const std::string& url_path, const nlohmann::json& document) {
  put(url_path, document.dump());
}

void ForgeServicesFake::remove(const std::string& url_path) {
  std::lock_guard lock(mutex_);
  bodies_.erase(url_path);
}

void ForgeServicesFake::fail(const std::string& url_path, int status) {
  std::lock_guard lock(mutex_);
  behaviours_[url_path] = Behaviour{Mode::Fail, status};
}

void ForgeServicesFake::cut(const std::string& url_path) {
  std::lock_guard lock(mutex_);
  // The status is a filler; only Fail answers read it. A path has one behaviour entry, so the
  // later of `fail` and `cut` wins.
  behaviours_[url_path] = Behaviour{Mode::Cut, 200};
}

void ForgeServicesFake::restore(const std::string& url_path) {
  std::lock_guard lock(mutex_);
  behaviours_.erase(url_path);
}

std::vector<std::string> ForgeServicesFake::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t ForgeServicesFake::count(std::string_view method, std::string_view url_path) const {
  const std::string entry = std::string(method) + " " + std::string(url_path);
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), entry));
}

void ForgeServicesFake::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void ForgeServicesFake::handle(const httplib::Request& req, httplib::Response& res) {
  std::optional<Behaviour> behaviour;
  std::shared_ptr<const std::string> body;
  {
    // Everything the answer depends on is copied under the lock. The body goes into a shared_ptr
    // because the content provider runs after this method has returned, when a test may already
    // have replaced the map entry.
    std::lock_guard lock(mutex_);
    log_.push_back(req.method + " " + req.path);
    if (const auto it = behaviours_.find(req.path); it != behaviours_.end()) behaviour = it->second;
    if (const auto it = bodies_.find(req.path); it != bodies_.end()) body = std::make_shared<const std::string>(it->second);
  }
  // Checked before the body, so a path that was never put can still answer the chosen status.
  if (behaviour && behaviour->mode == Mode::Fail) {
    res.status = behaviour->status;
    return;
  }
  if (!body) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  const char* type = req.path.ends_with(".json") || req.path.find("/api/") != std::string::npos
                         ? "application/json"
                         : "application/java-archive";
  const bool cut = behaviour && behaviour->mode == Mode::Cut && req.method != "HEAD";
  // Passing the full size makes the announced Content-Length the same for HEAD, GET and cut
  // replies.
  res.set_content_provider(body->size(), type,
                           [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             if (!cut) return sink.write(body->data() + offset, length);
                             // For 1001 bytes half is 500: the first calls send bytes 0 to 499,
                             // and the call at offset 500 returns false, which ends the reply
                             // short of its announced length.
                             const std::size_t half = body->size() / 2;
                             if (offset >= half) return false;  // the connection goes
                             return sink.write(body->data() + offset, std::min(length, half - offset));
                           });
}

}  // namespace testsupport
