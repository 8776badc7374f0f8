/*
 * Builds a small fake of the services a game launcher downloads from and serves it over loopback
 * HTTP. Once the server has a port, start() has a Builder generate every document and file, with
 * hashes and absolute URLs, into one Content. The GET handler and the query methods read that
 * Content through a shared pointer taken under the control_ lock. Methods that change what is
 * served copy the Content, edit the copy and swap the pointer, so a request in progress keeps a
 * consistent view. Request counters, forced failures and the hook live beside the Content under
 * the same lock.
 */
#include "tests/support/mc_mirror.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/crypto/crypto.hpp"

namespace testsupport {

using Json = nlohmann::json;
using InstanceFile = McMirror::InstanceFile;

// Treated as read-only once it is stored in control->content; a change is made on a copy that then
// replaces it. The std::less<> comparators let the maps be searched with a string_view without
// building a string.
struct McMirror::Content {
  // The bytes sit behind shared pointers, so copying a Content copies pointers and not file data,
  // and a response being sent keeps its bytes after the Content is replaced.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> bodies;  // url path -> bytes
  // Marks the paths that count towards file_requests and are sent as octet-stream; every other
  // body is sent as JSON.
  std::set<std::string, std::less<>> downloadable;
  std::map<std::string, std::vector<InstanceFile>, std::less<>> libraries;  // by version id
  InstanceFile natives;
  // While building, it also takes a key such as "index:5", whose entries carry the asset name in
  // `label`; these let a second version reuse the same index.
  std::map<std::string, std::vector<InstanceFile>, std::less<>> assets;    // by version id
  std::map<std::string, std::string, std::less<>> asset_index_ids;         // by version id
  std::map<std::string, std::vector<InstanceFile>, std::less<>> runtimes;  // by "<key>/<component>"
  std::map<std::string, std::string, std::less<>> runtime_java;            // by "<key>/<component>"
  std::vector<InstanceFile> custom;                                        // paths relative to the instance folder
  nlohmann::json custom_list = nlohmann::json::array();                    // served at "/custom/assets.json"
  std::map<std::string, nlohmann::json, std::less<>> asset_objects;        // the index's "objects", by version id
  std::map<std::string, std::string, std::less<>> asset_index_paths;       // url path of the index, by version id
  std::map<std::string, std::string, std::less<>> version_paths;           // url path of the version JSON
};

namespace {

std::string sha1_hex(std::string_view bytes) { return core::crypto::to_hex(core::crypto::sha1(bytes)); }

// Deterministic filler bytes: every file gets content of its own.
std::string filler(std::uint64_t seed, std::size_t size) {
  // Runs the SplitMix64 steps over a state derived from the seed, so the same seed and size give
  // the same bytes, and hashes stay the same between runs. The same seed with a larger size
  // repeats the shorter content and continues it.
  std::string out(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  std::size_t i = 0;
  while (i < size) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Takes each 64-bit word low byte first, whatever the host's byte order, and cuts off the last
    // word: a size of 700 uses 87 full words (696 bytes) and 4 bytes of the 88th.
    for (int k = 0; k < 8 && i < size; ++k, ++i) out[i] = static_cast<char>((z >> (8 * k)) & 0xFF);
  }
  return out;
}

// The layout the public services serve their documents in: on one line, a space after every ':' and ','.
std::string spaced_dump(const Json& value) {
  // Recurses through objects and arrays and leaves scalars to dump(): {"a":[1,2]} becomes {"a":
  // [1, 2]}. Keys go through dump() too, so they are quoted and escaped. Hashes are taken over
  // this exact text, so a change in spacing changes the hash of every index.
  if (value.is_object()) {
    std::string out = "{";
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ", ";
      out += Json(it.key()).dump() + ": " + spaced_dump(it.value());
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + spaced_dump(value[i]);
    return out + "]";
  }
  return value.dump();
}

// The CRC-32 that ZIP uses, computed a byte at a time from a table built on the first call. Empty
// data gives 0, because the final inversion undoes the starting value; folder entries in a zip
// rely on that.
std::uint32_t crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFU;
  for (const char ch : data) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

// Writes the low byte first, as ZIP wants, independent of the host; bits above the 16th are
// dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so 0x04034b50 comes out as the bytes 50 4b 03 04, the "PK" mark at the start of
// a zip entry.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}

// Meant for a single build(): the result is moved out at the end, and versions_ would keep its
// entries. The base address is written into every document, so it must be final before building
// starts.
class Builder {
 public:
  Builder(std::string base, const McMirror::Options& options) : base_(std::move(base)), options_(options) {}

  std::shared_ptr<McMirror::Content> build() {
    content_ = std::make_shared<McMirror::Content>();
    build_runtime_manifest();
    build_custom_assets();
    // The release comes first because it creates the objects of index "5", which the snapshot then
    // reuses. The legacy version has a fixed list of assets, so its object count of 0 is not read.
    build_version(std::string(McMirror::kRelease), "release", "5", options_.asset_objects, true);
    build_version(std::string(McMirror::kSnapshot), "snapshot", "5", options_.asset_objects, false);
    build_version(std::string(McMirror::kLegacy), "release", "legacy", 0, false);
    // Built after the three versions because it copies versions_, which build_version fills.
    Json manifest = {
        {"latest", {{"release", McMirror::kRelease}, {"snapshot", McMirror::kSnapshot}}},
        {"versions", versions_},
    };
    add_document("/mc/game/version_manifest_v2.json", manifest.dump());
    add_document("/metadata/v1/zulu/packages/", "[]");
    // A member is not moved implicitly on return; without std::move the builder would keep a
    // second reference.
    return std::move(content_);
  }

 private:
  std::string url(std::string_view path) const { return base_ + std::string(path); }

  void add_document(const std::string& url_path, std::string body) {
    content_->bodies[url_path] = std::make_shared<const std::string>(std::move(body));
  }

  // Serves `body` at `url_path` as a downloadable file and describes it.
  InstanceFile add_file(std::string url_path, std::string instance_path, std::string body, std::string label) {
    // Hash, size and path are read here, before the lines below move `body` and `url_path` away;
    // the order must stay.
    InstanceFile file{std::move(instance_path), url_path, sha1_hex(body), body.size(), std::move(label)};
    content_->downloadable.insert(url_path);
    content_->bodies[std::move(url_path)] = std::make_shared<const std::string>(std::move(body));
    return file;
  }

  // Only library downloads carry a `path`; the client jar and the runtime files leave it out.
  static Json download_of(const InstanceFile& f, const std::string& url, std::optional<std::string> path = {}) {
    Json d = {{"sha1", f.sha1}, {"size", f.size}, {"url", url}};
    if (path) d["path"] = *path;
    return d;
  }

  // Adds a library file and returns its entry for the version JSON. With a null `host_list` the
  // file is still served and listed in the JSON, but it is missing from library_files(). Null
  // `rules` leave the key out, and a `size` of 0 means options_.library_size.
  Json library(const std::string& coordinate, const std::string& maven_path, std::uint64_t seed,
               std::vector<InstanceFile>* host_list, Json rules = nullptr, std::size_t size = 0) {
    // The seed also varies the length: seed 14 adds 14 bytes and seed 100 adds 3 (100 % 97), so
    // libraries differ in size as well as in content.
    auto file = add_file("/files/libraries/" + maven_path, "libraries/" + maven_path,
                         filler(seed, (size ? size : options_.library_size) + seed % 97), "Libraries");
    Json lib = {{"name", coordinate}, {"downloads", {{"artifact", download_of(file, url(file.url_path), maven_path)}}}};
    if (!rules.is_null()) lib["rules"] = std::move(rules);
    if (host_list) host_list->push_back(std::move(file));
    return lib;
  }

  // Builds one version from the inside out: libraries, client jar, asset index, then the version
  // JSON that holds their hashes and sizes, and last its entry for the manifest. `host` collects
  // what a Linux client has to download. `full` adds the extra libraries, the Windows-only one and
  // the natives.
  void build_version(const std::string& id, const std::string& type, const std::string& index_id,
                     std::size_t object_count, bool full) {
    std::vector<InstanceFile> host;
    Json libraries = Json::array();
    libraries.push_back(library("com.example:core:1.0", "com/example/core/1.0/core-1.0.jar", 11, &host));
    if (full) {
      libraries.push_back(library("com.example:util:2.1", "com/example/util/2.1/util-2.1.jar", 12, &host));
      // Only for Windows: left out by the host (Linux) profile.
      libraries.push_back(library("com.example:winonly:1.0", "com/example/winonly/1.0/winonly-1.0.jar", 13, nullptr,
                                  Json::array({{{"action", "allow"}, {"os", {{"name", "windows"}}}}})));
      libraries.push_back(library("org.lwjgl:lwjgl:3.3.1", "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", 14, &host));
      // Seeds start at 100, above the fixed libraries' 11 to 14, so each extra library gets a seed
      // of its own.
      for (std::size_t i = 0; i < options_.extra_libraries; ++i) {
        libraries.push_back(library(fmt::format("com.example.extra:extra{}:1.0", i),
                                    fmt::format("com/example/extra/extra{0}/1.0/extra{0}-1.0.jar", i), 100 + i, &host,
                                    nullptr, options_.extra_library_size));
      }

      const std::string linux_path = "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar";
      const std::string windows_path = "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-windows.jar";
      // Next to two ordinary libraries the jar holds names that point out of an extraction folder
      // (a parent step, an absolute path, a drive prefix), a folder entry and a nested file, so
      // one download gives an extractor all these cases.
      auto linux_jar = add_file("/files/libraries/" + linux_path, "libraries/" + linux_path,
                                make_stored_zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                                 {"liblwjgl.so", filler(21, 700)},
                                                 {"liblwjgl_opengl.so", filler(22, 500)},
                                                 {"../escape.so", "outside"},
                                                 {"/abs.so", "outside"},
                                                 {"C:/drive.so", "outside"},
                                                 {"sub/", ""},
                                                 {"sub/inner.so", filler(23, 100)}}),
                                "Native");
      auto windows_jar = add_file(
          "/files/libraries/" + windows_path, "libraries/" + windows_path,
          make_stored_zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {"lwjgl.dll", filler(24, 600)}}),
          "Native");
      // This second entry for the same coordinate has only classifiers and no artifact; the plain
      // jar came with the entry above. "osx" names a classifier for which no download is listed.
      libraries.push_back(
          {{"name", "org.lwjgl:lwjgl:3.3.1"},
           {"natives", {{"linux", "natives-linux"}, {"windows", "natives-windows"}, {"osx", "natives-macos"}}},
           {"downloads",
            {{"classifiers",
              {{"natives-linux", download_of(linux_jar, url(linux_jar.url_path), linux_path)},
               {"natives-windows", download_of(windows_jar, url(windows_jar.url_path), windows_path)}}}}}});
      // Copied before the next line moves the jar into `host`. The Windows jar is served but goes
      // into neither place.
      content_->natives = linux_jar;
      host.push_back(std::move(linux_jar));
    }

    // The length of the id goes into the class size, so ids of different length get different
    // client jars. A jar named in the options replaces these bytes completely.
    std::string client_bytes = make_stored_zip({{"net/minecraft/client/Main.class", filler(31, 900 + id.size())}});
    if (!options_.client_jar.empty()) {
      std::ifstream jar(options_.client_jar, std::ios::binary);
      client_bytes.assign(std::istreambuf_iterator<char>(jar), {});
    }
    // The URL ends in client.jar for every version, while the file on disk is named after the
    // version: versions/<id>/<id>.jar.
    auto client = add_file("/files/versions/" + id + "/client.jar", "versions/" + id + "/" + id + ".jar",
                           std::move(client_bytes), "Libraries");
    host.push_back(client);

    // The asset index.
    Json objects = Json::object();
    std::vector<InstanceFile> assets;
    // Three cases: the legacy index has a fixed list of names, the first version to use another
    // index creates its objects, and later versions copy them. "../escape.txt" is only a key in
    // the index; its file is stored under its hash like the others.
    if (index_id == "legacy") {
      const std::vector<std::string> names = {"sounds/step/grass1.ogg", "lang/en_US.lang", "music/calm1.ogg",
                                              "../escape.txt", "icons/icon_16x16.png"};
      for (std::size_t i = 0; i < names.size(); ++i) add_object(objects, assets, names[i], 500 + i, 60 + i);
    } else if (!content_->assets.contains(std::string("index:") + index_id)) {
      for (std::size_t i = 0; i < object_count; ++i) {
        // With a spread of 10 and a base size of 100, objects 0 to 9 get 100 to 109 bytes and
        // object 10 gets 100 again. A spread of 0 must skip the modulo, which would divide by
        // zero.
        add_object(objects, assets, fmt::format("minecraft/sounds/s{:05}.ogg", i), 1000 + i,
                   options_.asset_object_size + (options_.asset_size_spread ? i % options_.asset_size_spread : 0));
      }
      // Must be stored before the labels are overwritten below: the reuse branch reads the asset
      // names back from `label`.
      content_->assets[std::string("index:") + index_id] = assets;
    } else {
      assets = content_->assets[std::string("index:") + index_id];
      for (const auto& a : assets) objects[a.label] = {{"hash", a.sha1}, {"size", a.size}};
    }
    for (auto& a : assets) a.label = "Assets";
    // The same string is hashed, measured and served, so the version JSON matches the index byte
    // for byte. Versions that share an index write the same text to the same path again.
    const std::string index_body = spaced_dump(Json{{"objects", objects}});
    const std::string index_url_path = "/indexes/" + index_id + ".json";
    add_document(index_url_path, index_body);
    content_->asset_objects[id] = std::move(objects);
    content_->asset_index_paths[id] = index_url_path;

    Json version = {
        {"id", id},
        {"type", type},
        {"mainClass", "net.minecraft.client.main.Main"},
        {"assets", index_id},
        {"assetIndex",
         {{"id", index_id}, {"sha1", sha1_hex(index_body)}, {"size", index_body.size()}, {"url", url(index_url_path)}}},
        {"downloads", {{"client", download_of(client, url(client.url_path))}}},
        {"javaVersion", index_id == "legacy" ? Json{{"component", "jre-legacy"}, {"majorVersion", 8}}
                                             : Json{{"component", "java-runtime-gamma"}, {"majorVersion", 17}}},
        {"libraries", libraries},
        {"arguments",
         {{"game", {"--username", "${auth_player_name}", "--version", "${version_name}", "--accessToken",
                    "${auth_access_token}"}},
          {"jvm", {"-cp", "${classpath}"}}}},
    };
    const std::string version_url_path = "/v1/packages/" + id + ".json";
    add_document(version_url_path, version.dump());
    content_->version_paths[id] = version_url_path;
    // The manifest entry carries no hash of the version JSON, which is why add_asset_object can
    // rewrite that document and leave the manifest alone.
    versions_.push_back({{"id", id},
                         {"type", type},
                         {"url", url(version_url_path)},
                         {"time", "2023-06-12T13:25:51+00:00"},
                         {"releaseTime", "2023-06-12T13:25:51+00:00"}});
    content_->libraries[id] = std::move(host);
    content_->assets[id] = std::move(assets);
    content_->asset_index_ids[id] = index_id;
  }

  // One asset object; the asset name is kept in `label` until the caller sets the final label.
  void add_object(Json& objects, std::vector<InstanceFile>& out, const std::string& name, std::uint64_t seed,
                  std::size_t size) {
    // Objects are addressed by content: a hash starting with "ab12" is stored at ab/ab12... Two
    // names with equal bytes would share one served file, yet both appear in the index and in
    // `out`.
    std::string body = filler(seed, size);
    const std::string hash = sha1_hex(body);
    const std::string rel = hash.substr(0, 2) + "/" + hash;
    if (!content_->bodies.contains("/assets/objects/" + rel)) {
      add_file("/assets/objects/" + rel, "assets/objects/" + rel, std::move(body), name);
    }
    objects[name] = {{"hash", hash}, {"size", size}};
    out.push_back(InstanceFile{"assets/objects/" + rel, "/assets/objects/" + rel, hash, size, name});
  }

  // Creates a runtime for each pair of platform key and component. The files come first, then the
  // file manifest that lists their hashes, then the overall manifest that holds the hash of that
  // one.
  void build_runtime_manifest() {
    Json manifest = Json::object();
    for (const std::string key : {"linux", "windows-x64"}) {
      for (const auto& [component, name] : {std::pair<std::string, std::string>{"java-runtime-gamma", "17.0.8"},
                                            std::pair<std::string, std::string>{"jre-legacy", "1.8.0_51"}}) {
        const std::string folder = "runtime/jre-" + name + "-" + key;
        const std::string exe = key == "linux" ? "bin/java" : "bin/javaw.exe";
        Json files = Json::object();
        std::vector<InstanceFile> list;
        // `list` is still empty here and adds 0. The seeds start at 4000 and 4050 for Linux and at
        // 4100 and 4150 for Windows, and each runtime uses four, so the ranges do not overlap.
        std::uint64_t seed = 4000 + list.size() + (key == "linux" ? 0 : 100) + (component == "jre-legacy" ? 50 : 0);
        files["bin"] = {{"type", "directory"}};
        files["lib"] = {{"type", "directory"}};
        for (const auto& [member, size, executable] : {std::tuple<std::string, std::size_t, bool>{exe, 1200, true},
                                                       {"lib/modules", 4000, false},
                                                       {"release", 120, false},
                                                       {"legal/java.base/LICENSE", 300, false}}) {
          const std::string url_path = "/files/runtime/" + key + "/" + component + "/" + member;
          std::string body = filler(seed++, size);
          // With a host Java set, the Linux executable becomes a script that hands over to it.
          // `exec` replaces the shell, so the process that was started is Java itself. The bytes
          // are replaced before add_file, so the hash and size fit the script.
          if (key == "linux" && !options_.host_java.empty()) {
            if (member == exe) body = "#!/bin/sh\nexec '" + options_.host_java + "' \"$@\"\n";
            if (member == "release") body = "JAVA_VERSION=\"" + name + "\"\n";
          }
          auto file = add_file(url_path, folder + "/" + member, std::move(body), "Java");
          files[member] = {
              {"type", "file"}, {"executable", executable}, {"downloads", {{"raw", download_of(file, url(url_path))}}}};
          list.push_back(std::move(file));
        }
        const std::string manifest_path = "/runtime/" + key + "/" + component + ".json";
        const std::string body = Json{{"files", files}}.dump();
        add_document(manifest_path, body);
        manifest[key][component] =
            Json::array({{{"manifest", {{"sha1", sha1_hex(body)}, {"size", body.size()}, {"url", url(manifest_path)}}},
                          {"version", {{"name", name}, {"released", "2023-07-18T00:00:00+00:00"}}}}});
        content_->runtimes[key + "/" + component] = std::move(list);
        content_->runtime_java[key + "/" + component] = folder + "/" + exe;
      }
    }
    add_document("/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json", manifest.dump());
  }

  void build_custom_assets() {
    Json list = Json::array();
    std::uint64_t seed = 7000;
    // The list serves the first spelling and the mirror records the second: "config\pack.json" is
    // expected on disk as config/pack.json. The label is the first folder of the path, such as
    // "mods".
    for (const auto& [listed, normalized] : {std::pair<std::string, std::string>{"mods/extra.jar", "mods/extra.jar"},
                                             {"config\\pack.json", "config/pack.json"},
                                             {"resourcepacks/pack.zip", "resourcepacks/pack.zip"}}) {
      const std::string url_path = "/files/custom/" + normalized;
      auto file = add_file(url_path, normalized, filler(seed++, 800), normalized.substr(0, normalized.find('/')));
      list.push_back({{"path", listed}, {"url", url(url_path)}, {"hash", file.sha1}, {"size", file.size}});
      content_->custom.push_back(std::move(file));
    }
    for (const auto& [path, bytes] : options_.extra_custom_assets) {
      auto file = add_file("/files/custom/" + path, path, bytes, path.substr(0, path.find('/')));
      list.push_back({{"path", path}, {"url", url(file.url_path)}, {"hash", file.sha1}, {"size", file.size}});
      content_->custom.push_back(std::move(file));
    }
    // Elements a reader must skip.
    list.push_back({{"path", "../escape.txt"}, {"url", url("/files/custom/escape.txt")}});
    list.push_back({{"path", "mods/no-url.jar"}});
    // The two elements above are only in the list: no file is added for them, and
    // custom_asset_files() does not report them.
    add_document("/custom/assets.json", list.dump());
    content_->custom_list = std::move(list);
  }

  std::string base_;
  // A reference, so the options must outlive the builder; start() passes the mirror's own member.
  const McMirror::Options& options_;
  std::shared_ptr<McMirror::Content> content_;
  Json versions_ = Json::array();
};

}  // namespace

// Writes a header, the name and the raw data for each entry while collecting the central directory
// on the side, then appends that directory and the end record. Sizes and offsets are 32-bit and
// the entry count 16-bit. No entries give a valid empty archive of 22 bytes.
std::string make_stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  std::string central;
  for (const auto& [name, data] : entries) {
    // Taken before the header is written, as the central directory must point at the header's
    // first byte. After a first entry "a.txt" with 3 bytes of data, the second starts at 38 (30 +
    // 5 + 3).
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0800);  // UTF-8 names
    put16(out, 0);       // stored
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    // Compressed and uncompressed size, equal because nothing is compressed.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0);
    out += name;
    out += data;

    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // A name ending in '/' is a folder and gets the directory attribute.
    put32(central, name.ends_with('/') ? 0x10 : 0);
    put32(central, offset);
    central += name;
  }
  // Read before the directory is appended, since the end record stores where the directory begins.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

McMirror::McMirror() : McMirror(Options{}) {}

// Only registers the handler; there is no content until start() succeeds. The handler captures
// `this`, so the server has to stop before the members go away, which the destructor sees to.
McMirror::McMirror(Options options) : options_(options) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<const Content> content;
    std::function<void(const std::string&)> hook;
    int failing = 0;
    {
      // Copies all that the request needs under one lock and then releases it, so the hook may
      // call fail() or other locking methods, and sending a body does not block other requests.
      // Every path is counted, including those answered with an error.
      auto control = core::lock_or_recover(control_);
      content = control->content;
      ++control->counts[req.path];
      if (content && content->downloadable.contains(req.path)) ++control->file_requests;
      if (const auto it = control->failing.find(req.path); it != control->failing.end()) failing = it->second;
      hook = control->hook;
    }
    // Runs after the content and the failure status were read: a fail() or a withdrawal made
    // inside the hook takes effect from the next request on, not for this one.
    if (hook) hook(req.path);
    // The server already accepts connections while start() is still building, so early requests
    // get 503.
    if (!content) {
      res.status = 503;
      return;
    }
    if (failing != 0) {
      res.status = failing;
      return;
    }
    const auto it = content->bodies.find(req.path);
    if (it == content->bodies.end()) {
      res.status = 404;
      return;
    }
    std::shared_ptr<const std::string> body = it->second;
    const char* type = content->downloadable.contains(req.path) ? "application/octet-stream" : "application/json";
    // An empty body is answered directly, so the provider below has at least one byte to send.
    if (body->empty()) {
      res.set_content("", type);
      return;
    }
    // The library calls the provider after the handler has returned. The captured pointer keeps
    // the bytes alive until then, even if the content has been replaced meanwhile.
    res.set_content_provider(body->size(), type,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  };
  // Without it a response written in two parts waits for the client's delayed acknowledgement (tens of ms).
  server_.server().set_tcp_nodelay(true);
  // Idle keep-alive connections each hold a worker: leave room for every client of a run (up to 30
  // downloads at once plus the metadata clients) so that none waits for a worker.
  server_.server().new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_.server().Get(R"(/.*)", handler);
}

McMirror::~McMirror() { stop(); }

// The server goes first because the documents contain its address with the port. Building happens
// outside the lock, and the finished content is published in one step. A later successful start
// publishes fresh content, while counters, failures and the hook stay as they were.
bool McMirror::start() {
  if (!server_.start()) return false;
  auto content = Builder(server_.base_url(), options_).build();
  auto control = core::lock_or_recover(control_);
  control->content = std::move(content);
  return true;
}

void McMirror::stop() { server_.stop(); }

std::shared_ptr<const McMirror::Content> McMirror::content() const {
  auto control = core::lock_or_recover(control_);
  return control->content;
}

std::string McMirror::base_url() const { return server_.base_url(); }
std::string McMirror::version_manifest_url() const { return base_url() + "/mc/game/version_manifest_v2.json"; }
std::string McMirror::asset_object_base() const { return base_url() + "/assets/objects"; }
std::string McMirror::runtime_manifest_url() const {
  return base_url() + "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";
}
std::string McMirror::package_service_url() const { return base_url() + "/metadata/v1/zulu/packages/"; }
std::string McMirror::custom_assets_url() const { return base_url() + "/custom/assets.json"; }

// Requires a successful start(), as do the similar lookups below, because content() is null before
// that. The result also holds the client jar and, for the full version, the Linux natives jar. An
// unknown version gives an empty list.
std::vector<InstanceFile> McMirror::library_files(std::string_view version_id) const {
  const auto c = content();
  const auto it = c->libraries.find(version_id);
  return it == c->libraries.end() ? std::vector<InstanceFile>{} : it->second;
}

InstanceFile McMirror::natives_jar() const { return content()->natives; }

std::vector<InstanceFile> McMirror::asset_files(std::string_view version_id) const {
  const auto c = content();
  const auto it = c->assets.find(version_id);
  return it == c->assets.end() ? std::vector<InstanceFile>{} : it->second;
}

std::string McMirror::asset_index_id(std::string_view version_id) const {
  const auto c = content();
  const auto it = c->asset_index_ids.find(version_id);
  return it == c->asset_index_ids.end() ? std::string() : it->second;
}

std::vector<InstanceFile> McMirror::runtime_files(std::string_view key, std::string_view component) const {
  const auto c = content();
  const auto it = c->runtimes.find(std::string(key) + "/" + std::string(component));
  return it == c->runtimes.end() ? std::vector<InstanceFile>{} : it->second;
}

// Relative to the launcher's folder, for example runtime/jre-17.0.8-linux/bin/java; empty for an
// unknown pair.
std::string McMirror::runtime_java_path(std::string_view key, std::string_view component) const {
  const auto c = content();
  const auto it = c->runtime_java.find(std::string(key) + "/" + std::string(component));
  return it == c->runtime_java.end() ? std::string() : it->second;
}

// Works on a copy of the list, so the prefix does not reach the served content: for instance "a",
// mods/extra.jar becomes instances/a/mods/extra.jar.
std::vector<InstanceFile> McMirror::custom_asset_files(const std::optional<std::string>& instance) const {
  std::vector<InstanceFile> out = content()->custom;
  if (instance) {
    for (auto& f : out) f.path = "instances/" + *instance + "/" + f.path;
  }
  return out;
}

// An empty string can mean an unknown path, an empty file or a mirror that has not started.
std::string McMirror::body(std::string_view url_path) const {
  const auto c = content();
  if (!c) return {};
  const auto it = c->bodies.find(url_path);
  return it == c->bodies.end() ? std::string() : *it->second;
}

// Takes the path in its form with forward slashes. Only the list changes: the file itself stays
// served and downloadable. Returns false, with nothing changed, for an unknown path or before
// start().
bool McMirror::withdraw_custom_asset(std::string_view path) {
  auto control = core::lock_or_recover(control_);
  if (!control->content) return false;
  auto next = std::make_shared<Content>(*control->content);
  const auto listed = std::find_if(next->custom.begin(), next->custom.end(),
                                   [path](const InstanceFile& f) { return f.path == path; });
  if (listed == next->custom.end()) return false;
  next->custom.erase(listed);
  Json list = Json::array();
  for (const auto& element : next->custom_list) {
    std::string named = element.value("path", std::string());
    // The served list may spell the path with backslashes, so it is normalized before the
    // comparison; otherwise "config\pack.json" would stay listed.
    std::replace(named.begin(), named.end(), '\\', '/');
    if (named != path) list.push_back(element);
  }
  next->bodies["/custom/assets.json"] = std::make_shared<const std::string>(list.dump());
  next->custom_list = std::move(list);
  control->content = std::move(next);
  return true;
}

std::optional<InstanceFile> McMirror::add_asset_object(std::string_view version_id, const std::string& name) {
  auto control = core::lock_or_recover(control_);
  if (!control->content) return std::nullopt;
  // Points into the current content, which stays alive until control->content is replaced at the
  // end; it must not be used after that.
  const auto index_path = control->content->asset_index_paths.find(version_id);
  if (index_path == control->content->asset_index_paths.end()) return std::nullopt;
  auto next = std::make_shared<Content>(*control->content);

  // Seed and size depend only on the name, so adding the same name twice yields the same object. A
  // name already in the index gets the new hash in place of its old one.
  const std::string body = filler(0x5EED0000ULL + crc32(name), 300 + name.size());
  const std::string hash = sha1_hex(body);
  const std::string rel = hash.substr(0, 2) + "/" + hash;
  InstanceFile object{"assets/objects/" + rel, "/assets/objects/" + rel, hash, body.size(), "Assets"};
  next->downloadable.insert(object.url_path);
  next->bodies[object.url_path] = std::make_shared<const std::string>(body);

  // Every version that names this index gets the new one.
  std::string index_body;
  // Index "5" serves both the release and the snapshot, so adding to one changes both. Their
  // object lists are equal, so each pass produces the same index text, and one copy is stored
  // after the loop.
  for (const auto& [version, path] : next->asset_index_paths) {
    if (path != index_path->second) continue;
    Json& objects = next->asset_objects[version];
    objects[name] = {{"hash", hash}, {"size", body.size()}};
    index_body = spaced_dump(Json{{"objects", objects}});
    std::vector<InstanceFile> listed;
    for (const auto& [asset_name, value] : objects.items()) {
      const std::string h = value["hash"];
      const std::string r = h.substr(0, 2) + "/" + h;
      listed.push_back(
          InstanceFile{"assets/objects/" + r, "/assets/objects/" + r, h, value["size"].get<std::uint64_t>(), "Assets"});
    }
    next->assets[version] = std::move(listed);
    // The version JSON holds the hash and size of the index, so it has to be rewritten after the
    // new index text exists; otherwise a client would reject the index as damaged.
    Json document = Json::parse(*next->bodies[next->version_paths[version]]);
    document["assetIndex"]["sha1"] = sha1_hex(index_body);
    document["assetIndex"]["size"] = index_body.size();
    next->bodies[next->version_paths[version]] = std::make_shared<const std::string>(document.dump());
  }
  next->bodies[index_path->second] = std::make_shared<const std::string>(std::move(index_body));
  control->content = std::move(next);
  return object;
}

std::string McMirror::asset_index_url_path(std::string_view version_id) const {
  const auto c = content();
  const auto it = c->asset_index_paths.find(version_id);
  return it == c->asset_index_paths.end() ? std::string() : it->second;
}

// Applies to requests that arrive from now on, until restore(). A status of 0 counts as no
// failure.
void McMirror::fail(const std::string& url_path, int status) {
  auto control = core::lock_or_recover(control_);
  control->failing[url_path] = status;
}

void McMirror::restore(const std::string& url_path) {
  auto control = core::lock_or_recover(control_);
  control->failing.erase(url_path);
}

// The hook runs on the server's worker threads before the answer is prepared, possibly on several
// at once. Each request takes its own copy, so the previous hook may still be running when this
// returns. An empty function turns it off.
void McMirror::on_request(std::function<void(const std::string& url_path)> hook) {
  auto control = core::lock_or_recover(control_);
  control->hook = std::move(hook);
}

std::size_t McMirror::request_count(const std::string& url_path) const {
  auto control = core::lock_or_recover(control_);
  const auto it = control->counts.find(url_path);
  return it == control->counts.end() ? 0 : it->second;
}

// Counts requests for downloadable files only, not for JSON documents, and includes those answered
// with a forced failure.
std::size_t McMirror::file_requests() const {
  auto control = core::lock_or_recover(control_);
  return control->file_requests;
}

}  // namespace testsupport
