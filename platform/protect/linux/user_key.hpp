#pragma once
// Internals of the per-user key: the key file, the Secret Service and the choice between them.
// Exposed for the protector's own tests; nothing else includes this header.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/protect/protect.hpp"

namespace platform::protect_detail {

// ---- sealing ----

std::expected<std::vector<std::uint8_t>, ProtectError> seal(const ProtectKey& key,
                                                            std::span<const std::uint8_t> plain);
std::expected<std::vector<std::uint8_t>, ProtectError> open(const ProtectKey& key,
                                                            std::span<const std::uint8_t> sealed);

ProtectKey random_key();

// The keys of one run: new values are sealed with `seal`; a value opens with any key of `open` (which starts
// with `seal`), so values sealed in earlier runs under another key still open.
struct UserKeys {
  ProtectKey seal{};
  std::vector<ProtectKey> open;
};

// A protector over the keys `load` gives at first use (none: KeyUnavailable for the protector's life).
std::shared_ptr<DataProtector> make_keys_protector(std::function<std::optional<UserKeys>()> load);

// ---- key file ----

enum class KeyFileError {
  Missing,   // no key file (the folder may be missing too)
  Unusable,  // the file exists but cannot be read, is not a regular file, or does not hold whole keys
};

// <data_dir>/protect/user.key. It holds one or more keys one after the other (32 raw bytes each): the first
// is the file's own; the others were added when the Secret Service held a different key, so that a run
// without the service still opens what was sealed under them.
std::filesystem::path key_file_path(const std::filesystem::path& data_dir);

// Every key of the file, in order (at most kMaxKeyFileKeys).
inline constexpr std::size_t kMaxKeyFileKeys = 16;
std::expected<std::vector<ProtectKey>, KeyFileError> read_key_ring(const std::filesystem::path& file);
// The first key of the file.
std::expected<ProtectKey, KeyFileError> read_key_file(const std::filesystem::path& file);

// Replaces the file's content with `keys` (temporary file, flush, rename; mode 0600, folders 0700). False
// when it cannot be written; the previous file is then left whole.
bool replace_key_ring(const std::filesystem::path& file, const std::vector<ProtectKey>& keys);

// Writes `key` to a new key file (mode 0600; missing folders are created with mode 0700). The file appears
// whole or not at all; when another process created it first, its key is returned instead of `key`.
// nullopt when the file can be neither created nor read.
std::optional<ProtectKey> create_key_file(const std::filesystem::path& file, const ProtectKey& key);


// ---- Secret Service ----

enum class ServiceAnswer { Found, Absent, NoAnswer };

struct ServiceLookup {
  ServiceAnswer answer = ServiceAnswer::NoAnswer;
  ProtectKey key{};  // meaningful when Found
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual ServiceLookup lookup() = 0;
  // True when the service confirmed that it now holds `key`.
  virtual bool store(const ProtectKey& key) = 0;
};

// True when a session bus can be reached without starting one: DBUS_SESSION_BUS_ADDRESS is set, or
// $XDG_RUNTIME_DIR/bus exists.
bool session_bus_available();

// The Secret Service through libsecret. Each call runs on a helper thread and is given up after `timeout`
// (the helper is then left to finish on its own).
std::unique_ptr<SecretStore> make_libsecret_store(std::chrono::milliseconds timeout);

// The key choice of make_user_data_protector(); `service` null means the Secret Service is not used. See
// make_user_data_protector() for the rules.
std::optional<UserKeys> resolve_user_keys(SecretStore* service, const std::filesystem::path& key_file);

}  // namespace platform::protect_detail
