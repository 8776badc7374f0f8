#pragma once
// A loopback mirror of the game's public services, serving one small fake game: the version manifest (with
// a release, a snapshot and a legacy version), their version JSONs, a client jar, a few libraries (one of
// them with natives jars for the Linux and Windows profiles), an asset index with a few hundred objects (in
// the public service's spaced layout), the Java runtime manifest with a small runtime, and a backend list of
// custom assets. Every file carries its real SHA-1 and size. The versions' game arguments name the player and
// the access token.
//
//     testsupport::McMirror mirror;
//     ASSERT_TRUE(mirror.start());
//     services.version_manifest_url = mirror.version_manifest_url();   // and the other addresses
//
// Tests can make a file fail, watch requests as they arrive and count them. Paths below are either "url
// paths" (what the mirror serves, "/files/...") or instance paths (where the file lands, relative to the
// game data folder, "libraries/...").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lock/lock.hpp"
#include "tests/support/fake_http_server.hpp"

namespace testsupport {

class McMirror {
 public:
  struct Options {
    std::size_t asset_objects = 300;     // objects of the release's asset index
    std::size_t asset_object_size = 40;  // bytes of the smallest object; the others are a little larger
    std::size_t asset_size_spread = 64;  // object i holds asset_object_size + (i % spread) bytes
    std::size_t library_size = 3000;     // bytes of each plain library jar
    // More files of the custom-assets list: (path relative to the instance folder, content).
    std::vector<std::pair<std::string, std::string>> extra_custom_assets;
    // When set, the "linux" runtimes can really run: their bin/java is a script that starts this Java
    // executable, and their "release" file names the runtime's version.
    std::string host_java;
    // When set, every version's client jar is this file (a jar whose net.minecraft.client.main.Main starts a
    // stand-in game), so that a launch of a mirrored version really runs.
    std::string client_jar;
    std::size_t extra_libraries = 0;     // more plain libraries for the release, as a real game has dozens
    std::size_t extra_library_size = 0;  // bytes of each of them (about; 0: library_size)
  };

  static constexpr std::string_view kRelease = "1.20.1";
  static constexpr std::string_view kSnapshot = "23w31a";
  static constexpr std::string_view kLegacy = "1.5.2";

  // One file of the fake game as it lands in an instance.
  struct InstanceFile {
    std::string path;      // relative to the game data folder
    std::string url_path;  // where the mirror serves it
    std::string sha1;
    std::uint64_t size = 0;
    std::string label;  // "Libraries", "Native", "Assets", "Java" or the custom asset's first folder
  };

  McMirror();
  explicit McMirror(Options options);
  ~McMirror();
  McMirror(const McMirror&) = delete;
  McMirror& operator=(const McMirror&) = delete;

  // Binds a loopback port, builds every document (they name the mirror's own address) and serves them.
  bool start();
  void stop();

  std::string base_url() const;
  std::string version_manifest_url() const;  // "/mc/game/version_manifest_v2.json"
  std::string asset_object_base() const;     // objects are served at "<base>/<hh>/<hash>"
  std::string runtime_manifest_url() const;  // the Java runtime manifest (keys "linux" and "windows-x64")
  std::string package_service_url() const;   // the Java package service: always answers an empty list
  std::string custom_assets_url() const;     // the backend's custom-assets list

  // What the host (Linux) profile downloads for `version_id`: libraries in document order, the natives jar,
  // the client jar (the version JSON itself is written locally, not downloaded).
  std::vector<InstanceFile> library_files(std::string_view version_id = kRelease) const;
  // The natives jar of the host profile for the release (entries: META-INF/MANIFEST.MF, liblwjgl.so,
  // liblwjgl_opengl.so, "../escape.so", "/abs.so", "C:/drive.so" and the folder "sub/" with sub/inner.so).
  InstanceFile natives_jar() const;
  // The objects of the version's asset index (not the index itself), in ascending order of asset names.
  std::vector<InstanceFile> asset_files(std::string_view version_id = kRelease) const;
  // The id of the version's asset index.
  std::string asset_index_id(std::string_view version_id = kRelease) const;
  // Where the mirror serves the version's asset index. The index is served as the public service writes it:
  // on one line, with a space after every ':' and ','; the version JSON names its SHA-1 and size.
  std::string asset_index_url_path(std::string_view version_id = kRelease) const;
  // From now on the asset index of `version_id` (and of every version sharing it) also lists an object named
  // `name`: the index and the version JSONs naming it are served anew, with the index's new SHA-1 and size.
  // Returns the new object, or nullopt when the version has no index.
  std::optional<InstanceFile> add_asset_object(std::string_view version_id, const std::string& name);
  // The files of the runtime for a runtime-manifest key ("linux" or "windows-x64") and component.
  std::vector<InstanceFile> runtime_files(std::string_view key = "linux",
                                          std::string_view component = "java-runtime-gamma") const;
  // The java executable of that runtime, relative to the game data folder.
  std::string runtime_java_path(std::string_view key = "linux",
                                std::string_view component = "java-runtime-gamma") const;
  // The usable entries of the custom-assets list, below "instances/<instance>/" when one is given. The list
  // also holds unusable elements (an unsafe path, a missing url) that a reader must skip.
  std::vector<InstanceFile> custom_asset_files(const std::optional<std::string>& instance = std::nullopt) const;

  // From now on the custom-assets list no longer names the file at `path` (relative to the instance folder,
  // as custom_asset_files() without instance gives it): the server's pack dropped it. The file itself is still
  // served. Returns false when the list names no such file.
  bool withdraw_custom_asset(std::string_view path);

  // The bytes served at `url_path`; empty when nothing is served there.
  std::string body(std::string_view url_path) const;

  // From now on, answer `url_path` with `status` and an empty body. `restore` serves it again.
  void fail(const std::string& url_path, int status = 404);
  void restore(const std::string& url_path);
  // Called on the server's threads with every requested path, before the answer.
  void on_request(std::function<void(const std::string& url_path)> hook);
  // Requests received so far for one path, and for any downloadable file (libraries, jars, runtime files,
  // asset objects, custom asset files: everything but the metadata documents).
  std::size_t request_count(const std::string& url_path) const;
  std::size_t file_requests() const;

  struct Content;  // the documents and files, built by start()

 private:
  struct Control {
    std::shared_ptr<const Content> content;  // set once by start()
    std::map<std::string, int> failing;
    std::map<std::string, std::size_t> counts;
    std::size_t file_requests = 0;
    std::function<void(const std::string&)> hook;
  };

  Options options_;
  FakeHttpServer server_;
  mutable core::Guarded<Control> control_;
  std::shared_ptr<const Content> content() const;
};

// A zip archive of stored (uncompressed) entries; a name ending in '/' is a folder entry.
std::string make_stored_zip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace testsupport
