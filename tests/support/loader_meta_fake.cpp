/*
 * Answers metadata and maven requests from maps that tests can overwrite, and generates what they
 * leave out: a profile for a listed version pair and a jar for a maven path. The handler gathers
 * its answer under one mutex and replies after releasing it, while a held reply later blocks its
 * worker on a condition variable tied to the same mutex. That wait ends when the release counter
 * moves or the closing flag is set. A second condition variable tells waiting tests that a request
 * has been logged.
 */
#include "tests/support/loader_meta_fake.hpp"

#include <memory>
#include <utility>

#include "tests/support/mc_mirror.hpp"

namespace testsupport {

using Json = nlohmann::json;

namespace {

// Tests may install a versions document of any shape, so each level is type-checked before it is
// read and a mismatch counts as not listed. The contains check must precede the lookup, because
// indexing a const object with a missing key is undefined.
bool lists_version(const Json& document, const char* key, std::string_view version) {
  if (!document.is_object() || !document.contains(key) || !document[key].is_array()) return false;
  for (const auto& element : document[key]) {
    if (element.is_object() && element.contains("version") && element["version"].is_string() &&
        element["version"].get<std::string>() == version) {
      return true;
    }
  }
  return false;
}

}  // namespace

LoaderMetaFake::LoaderMetaFake() {
  Json game = Json::array();
  for (const auto version : {McMirror::kRelease, McMirror::kSnapshot, McMirror::kLegacy}) {
    game.push_back({{"version", std::string(version)}, {"stable", version != McMirror::kSnapshot}});
  }
  Json loader = Json::array();
  // The beta is flagged stable like the others, so only its version text tells it apart.
  for (const auto& build : default_builds()) loader.push_back({{"version", build}, {"stable", true}});
  for (const Family family : kFamilies) {
    // The key is the family's base path, without the api part. `document` reads these entries with
    // at(), which throws on a missing key, so every family needs one from the start.
    versions_["/" + std::string(family_name(family))] = Json{{"game", game}, {"loader", loader}}.dump();
  }
  server_.server().set_tcp_nodelay(true);
  // Held requests each keep a worker: leave room for them and for a download batch.
  server_.server().new_task_queue = [] { return new httplib::ThreadPool(48); };
  server_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

LoaderMetaFake::~LoaderMetaFake() { stop(); }

bool LoaderMetaFake::start() { return server_.start(); }

void LoaderMetaFake::stop() {
  {
    // The flag is set under the mutex so that a held worker cannot miss it between testing its
    // condition and going to sleep. It comes before the server stop because held workers would
    // otherwise still be waiting. Nothing clears it, so paths no longer hold after a stop.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  released_.notify_all();
  server_.stop();
}

std::string LoaderMetaFake::base_url() const { return server_.base_url(); }
std::string LoaderMetaFake::meta_base(Family family) const {
  return base_url() + "/" + std::string(family_name(family));
}
std::string LoaderMetaFake::maven_url() const { return base_url() + "/maven/"; }

std::string_view LoaderMetaFake::family_name(Family family) {
  switch (family) {
    case Family::Fabric:
      return "fabric";
    case Family::LegacyFabric:
      return "legacyfabric";
    case Family::Quilt:
      return "quilt";
  }
  // Reached only by a value outside the enum.
  return "";
}

std::string_view LoaderMetaFake::api(Family family) { return family == Family::Quilt ? "v3" : "v2"; }

std::vector<std::string> LoaderMetaFake::default_builds() { return {"0.16.0-beta.2", "0.15.11", "0.15.10"}; }

std::string LoaderMetaFake::versions_path(Family family) const {
  return "/" + std::string(family_name(family)) + "/" + std::string(api(family)) + "/versions";
}

std::string LoaderMetaFake::profile_path(Family family, std::string_view minecraft, std::string_view build) const {
  return versions_path(family) + "/loader/" + std::string(minecraft) + "/" + std::string(build) + "/profile/json";
}

// "org.ambervale.quilt:loader:0.15.11" becomes
// "/maven/org/ambervale/quilt/loader/0.15.11/loader-0.15.11.jar". Dots turn into directories in
// the group only.
std::string LoaderMetaFake::maven_path(std::string_view coordinate) {
  std::string parts[3];
  std::size_t index = 0;
  for (const char c : coordinate) {
    // The bound keeps `index` inside the three parts; a third colon stays in the version text.
    if (c == ':' && index < 2) {
      ++index;
    } else {
      parts[index].push_back(c);
    }
  }
  std::string group = parts[0];
  for (auto& c : group) {
    if (c == '.') c = '/';
  }
  return "/maven/" + group + "/" + parts[1] + "/" + parts[2] + "/" + parts[1] + "-" + parts[2] + ".jar";
}

void LoaderMetaFake::set_versions(Family family, const Json& document) { set_versions_text(family, document.dump()); }

// The text is stored unchecked. If it does not parse, the family generates no profiles, though
// those given to `set_profile` are still served.
void LoaderMetaFake::set_versions_text(Family family, std::string text) {
  std::lock_guard lock(mutex_);
  versions_["/" + std::string(family_name(family))] = std::move(text);
}

void LoaderMetaFake::set_profile(Family family, std::string_view minecraft, std::string_view build,
                                 const Json& profile) {
  const std::string path = profile_path(family, minecraft, build);
  std::lock_guard lock(mutex_);
  // Found before the versions document is consulted, so this profile is served even for a pair
  // that is not listed.
  profiles_[path] = profile.dump();
}

// Takes no lock, which lets `document` call it while the mutex is held. Quilt with "1.20.1" and
// "0.15.11" gets the id "quilt-loader-0.15.11-1.20.1".
Json LoaderMetaFake::generated_profile(Family family, std::string_view minecraft, std::string_view build) const {
  const std::string name(family_name(family));
  const std::string mc(minecraft);
  const std::string b(build);
  return Json{
      {"id", name + "-loader-" + b + "-" + mc},
      {"inheritsFrom", mc},
      {"type", "release"},
      {"mainClass", "org.ambervale." + name + ".Main"},
      {"arguments", {{"game", Json::array()}, {"jvm", Json::array()}}},
      {"libraries",
       {{{"name", "org.ambervale." + name + ":loader:" + b}, {"url", maven_url()}},
        {{"name", "org.ambervale." + name + ":intermediary:" + mc}, {"url", maven_url()}}}},
  };
}

std::string LoaderMetaFake::maven_body(std::string_view url_path) {
  std::string text;
  // Repeating the path gives each path its own text, long enough to be cut in half.
  // "/maven/a/b/1/b-1.jar" adds 21 characters a round and stops after 191 rounds at 4011. The line
  // feed lets the loop end even for an empty path.
  while (text.size() < 4000) {
    text += url_path;
    text += '\n';
  }
  return make_stored_zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {"fake/library.txt", text}});
}

void LoaderMetaFake::put_maven(const std::string& url_path, std::string bytes) {
  std::lock_guard lock(mutex_);
  maven_[url_path] = std::move(bytes);
}

void LoaderMetaFake::fail(const std::string& url_path, int status) {
  std::lock_guard lock(mutex_);
  behaviours_[url_path] = Behaviour{Mode::Fail, status};
}

void LoaderMetaFake::cut(const std::string& url_path) {
  std::lock_guard lock(mutex_);
  behaviours_[url_path] = Behaviour{Mode::Cut, 200};
}

void LoaderMetaFake::hold(const std::string& url_path) {
  std::lock_guard lock(mutex_);
  // Only Fail answers read the status, so 0 is a filler.
  behaviours_[url_path] = Behaviour{Mode::Hold, 0};
}

void LoaderMetaFake::restore(const std::string& url_path) {
  {
    std::lock_guard lock(mutex_);
    behaviours_.erase(url_path);
    // The counter is common to all paths, so this also releases replies held on other paths. Their
    // behaviour entries remain, and new requests for them are held again.
    ++release_generation_;
  }
  released_.notify_all();
}

// Ends the replies held now without touching the behaviours, so the next request for a held path
// waits again.
void LoaderMetaFake::release_held() {
  {
    std::lock_guard lock(mutex_);
    ++release_generation_;
  }
  released_.notify_all();
}

std::vector<std::string> LoaderMetaFake::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t LoaderMetaFake::count(std::string_view method, std::string_view url_path) const {
  const std::string entry = std::string(method) + " " + std::string(url_path);
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& line : log_) n += line == entry ? 1 : 0;
  return n;
}

std::vector<std::string> LoaderMetaFake::maven_requests() const {
  std::vector<std::string> out;
  for (auto& line : requests()) {
    // The space after the method ties the match to the start of the path. The lines come from a
    // copy of the log, so moving them out leaves the log intact.
    if (line.find(" /maven/") != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

void LoaderMetaFake::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// The caller must hold the mutex, which is not recursive, so nothing called here may lock it.
// Profiles set by a test come first, then the versions documents, then generated profiles; nullopt
// becomes a 404.
std::optional<std::string> LoaderMetaFake::document(const std::string& path) const {
  if (const auto it = profiles_.find(path); it != profiles_.end()) return it->second;
  for (const Family family : kFamilies) {
    const std::string versions = versions_path(family);
    const std::string& text = versions_.at("/" + std::string(family_name(family)));
    if (path == versions) return text;
    const std::string prefix = versions + "/loader/";
    const std::string suffix = "/profile/json";
    // The size test matters because prefix and suffix can share a slash.
    // "/fabric/v2/versions/loader/profile/json" has 39 characters and passes both other tests, but
    // prefix and suffix need 27 + 13 = 40, so the length computed below would wrap around.
    if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size()) continue;
    const std::string middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    const auto slash = middle.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string minecraft = middle.substr(0, slash);
    const std::string build = middle.substr(slash + 1);
    // Parsed on each request, so a replaced versions document takes effect at once. With
    // exceptions off, bad text yields a discarded value, in which nothing is listed.
    const Json listed = Json::parse(text, nullptr, false);
    if (lists_version(listed, "game", minecraft) && lists_version(listed, "loader", build)) {
      return generated_profile(family, minecraft, build).dump();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void LoaderMetaFake::handle(const httplib::Request& req, httplib::Response& res) {
  std::optional<Behaviour> behaviour;
  std::optional<std::string> body;
  std::size_t generation = 0;
  const bool maven = req.path.starts_with("/maven/");
  {
    std::lock_guard lock(mutex_);
    log_.push_back(req.method + " " + req.path);
    if (const auto it = behaviours_.find(req.path); it != behaviours_.end()) behaviour = it->second;
    // Read under the same lock that logs the request. A test that sees the log entry and then
    // releases is thus sure to move the counter past this value, and the release is not lost.
    generation = release_generation_;
    if (!maven) {
      body = document(req.path);
    } else if (const auto it = maven_.find(req.path); it != maven_.end()) {
      body = it->second;
    } else {
      body = maven_body(req.path);
    }
  }
  requested_.notify_all();
  if (behaviour && behaviour->mode == Mode::Fail) {
    res.status = behaviour->status;
    return;
  }
  if (!body) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  // Shared ownership keeps the bytes alive for the content provider, which runs after this method
  // returns.
  auto shared = std::make_shared<const std::string>(std::move(*body));
  const char* type = maven ? "application/java-archive" : "application/json";
  // A probe (HEAD) of a cut or held path is answered normally: only the body misbehaves.
  if (behaviour && behaviour->mode != Mode::Fail && req.method != "HEAD") {
    const bool hold = behaviour->mode == Mode::Hold;
    // Half the body, then (held) silence until released, then the connection goes.
    res.set_content_provider(
        shared->size(), type, [this, shared, hold, generation](std::size_t offset, std::size_t length,
                                                               httplib::DataSink& sink) {
          const std::size_t half = shared->size() / 2;
          // A later call arrives with the offset advanced to `half`, and only then does the reply
          // hold or end. The first half has been written by that time.
          if (offset < half) {
            sink.write(shared->data() + offset, std::min(length, half - offset));
            return true;
          }
          if (hold) {
            std::unique_lock lock(mutex_);
            // Waiting gives up the mutex, so other requests and the test go on. The condition is
            // tested before sleeping, so a release that came while the first half was being sent
            // passes straight through.
            released_.wait(lock, [&] { return closing_ || release_generation_ != generation; });
          }
          return false;
        });
    return;
  }
  res.set_content_provider(shared->size(), type,
                           [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, length);
                           });
}

// The log is searched before any waiting, so a request that arrived earlier counts unless
// `clear_requests` dropped it.
bool LoaderMetaFake::wait_for_request(std::string_view entry, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return requested_.wait_for(lock, timeout, [&] {
    for (const auto& line : log_) {
      if (line == entry) return true;
    }
    return false;
  });
}

}  // namespace testsupport
