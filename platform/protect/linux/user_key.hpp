#pragma once
// Internals of the per-user key: the key file, the Secret Service and the choice between them.
// Exposed for the protector's own tests; nothing else includes this header.

#include <chrono>
#include <expected>
#include <filesystem>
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

// ---- key file ----

enum class KeyFileError {
  Missing,   // no key file (the folder may be missing too)
  Unusable,  // the file exists but cannot be read, is not a regular file, or does not hold exactly one key
};

// <data_dir>/protect/user.key
std::filesystem::path key_file_path(const std::filesystem::path& data_dir);

std::expected<ProtectKey, KeyFileError> read_key_file(const std::filesystem::path& file);

// Writes `key` to a new key file (mode 0600; missing folders are created with mode 0700). The file appears
// whole or not at all; when another process created it first, its key is returned instead of `key`.
// nullopt when the file can be neither created nor read.
std::optional<ProtectKey> create_key_file(const std::filesystem::path& file, const ProtectKey& key);

// The key of the key file, creating the file with a new random key when it is missing. A file that exists
// but is unusable is left as it is (nullopt): replacing it would lose every value sealed under its key.
std::optional<ProtectKey> load_or_create_key_file(const std::filesystem::path& file);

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

// The key choice of make_user_data_protector(); `service` null means the Secret Service is not used.
std::optional<ProtectKey> resolve_user_key(SecretStore* service, const std::filesystem::path& key_file);

}  // namespace platform::protect_detail
