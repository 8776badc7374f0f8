#pragma once
// The device key: one Ed25519 key pair per installation, and the signed device headers made with it.
//
// The key's 32-byte secret seed lives only in "device-key.v1" in the application data folder, as a protected
// value ("enc:v2:" + base64 of the seed's base64 text sealed for the current user: by the Secret Service's key,
// else by the 0600 key file), written by atomic replace with mode 0600. The backend learns the public key once
// and then recognises the machine by requests that carry the signed device headers.
//
//     app::signin::DeviceKeys& keys = app::signin::device_keys();      // the program's
//     keys.set_folder(data_dir);                                        // once, at the setup step
//     auto headers = keys.signed_headers(body);                         // for exactly these body bytes
//
// Reading the seed at the first get() of the run:
//  - no folder known: a key for this run only (ephemeral), nothing logged;
//  - no file: a new seed, stored (only then is a seed drawn at a first get());
//  - a file that cannot be read (permissions, an I/O error, over 64 KiB), or that protection cannot open this run
//    (no key for the current user can be had): a key for this run only, the file left as it is,
//    "[device-key] graine illisible : cle ephemere pour cette session";
//  - a damaged file (not a protected value, one that does not open or holds no 32-byte seed): kept aside as
//    "device-key.v1.corrupt" (".corrupt.2" and on when that is taken, up to ten: one put aside is never
//    replaced), "[device-key] graine illisible : regeneration", a new seed stored; when it cannot be put aside,
//    it is treated as unreadable;
//  - a legacy plain seed (base64 of 32 bytes): used, and stored again protected (same key);
//  - a new seed that cannot be stored: a key for this run only, "[device-key] graine non persistable : cle
//    ephemere pour cette session, a re-enregistrer au prochain lancement".
// A regeneration in a run that left the file as it is leaves it too: its new key is for this run only
// ("[device-key] graine illisible : cle ephemere pour cette session").
// Every copy of the seed and of its encodings is wiped before its memory goes. No log line or error holds them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/ed25519.hpp"
#include "core/lock/lock.hpp"
#include "core/runtime/clock.hpp"
#include "platform/protect/protect.hpp"

namespace app::signin {

inline constexpr std::string_view kDeviceKeyFileName = "device-key.v1";

struct DeviceKey {
  std::string public_key;  // the 32-byte public key in standard base64 with padding (44 characters)
  std::string key_id;      // the first 32 lower-case hex characters of the public key's SHA-256
  core::crypto::Ed25519SigningKey signing_key;
  bool ephemeral = false;  // the seed exists only in memory for this run
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The key made from a seed.
DeviceKey derive_device_key(std::span<const std::uint8_t, 32> seed, bool ephemeral);

class DeviceKeys {
 public:
  struct Options {
    std::string device_signature_tag;  // 15 bytes, ending in a line feed
    const core::Clock* clock = nullptr;  // the signed timestamps' clock; null: the system's
  };

  explicit DeviceKeys(Options options);
  DeviceKeys(const DeviceKeys&) = delete;
  DeviceKeys& operator=(const DeviceKeys&) = delete;

  // The folder of the seed file: set once (later calls change nothing). A key made before has no folder and is
  // ephemeral.
  void set_folder(std::filesystem::path folder);
  // Where the seed's protection comes from when a key is made (the store's protector). Null, or none set:
  // protection is unavailable.
  void set_protector_source(std::function<std::shared_ptr<const platform::DataProtector>()> source);

  // The key in force; made at the first call of the run (concurrent first callers wait and get the same key).
  std::shared_ptr<const DeviceKey> get();
  // The first call of the run: a new key from a new, stored seed, which replaces the key in force. Later calls:
  // nothing, and nothing changes.
  std::shared_ptr<const DeviceKey> regenerate();

  // The four signed device headers for exactly `body`: X-Corv-Device-Key (key id), X-Corv-Device-Signature
  // (128 hex), X-Vexil-Timestamp (milliseconds since 1970, decimal), X-Vexil-Nonce (32 hex). A new call for
  // every request, retries included.
  HeaderList signed_headers(std::string_view body);
  // The message that signed_headers signs (for checks on the other side).
  static std::string device_message(std::string_view tag, std::int64_t timestamp_ms, std::string_view nonce,
                                    std::string_view body);

 private:
  DeviceKey load_or_create(bool force_new);
  std::optional<std::filesystem::path> folder() const;
  std::shared_ptr<const platform::DataProtector> protector() const;

  const Options options_;
  struct Config {
    std::optional<std::filesystem::path> folder;
    std::function<std::shared_ptr<const platform::DataProtector>()> protector_source;
  };
  mutable core::Guarded<Config> config_;
  core::Guarded<std::shared_ptr<const DeviceKey>> holder_;
  std::atomic<bool> regenerated_{false};
  std::atomic<bool> file_left_{false};  // the run found a seed file it could not use and left it as it is
};

// The program's device keys, with the build's device tag line.
DeviceKeys& device_keys();
// Records the application data folder as the program's seed folder (the setup step's seam).
void set_device_key_folder(std::filesystem::path folder);

}  // namespace app::signin

template <>
struct core::LockTypeName<std::shared_ptr<const app::signin::DeviceKey>> {
  static std::string_view value() { return "vexil_client_lib::device_key::DeviceKey"; }
};
