#pragma once
// Protection of small secrets for the current user (the Linux stand-in for the system's data-protection API).
//
// A protector seals bytes with a per-user 256-bit key (AES-256-GCM) so that only the same user, on the same
// machine, can open them again. The key is held by the Secret Service when one answers on the session bus, and
// by a key file (mode 0600, in a folder of mode 0700) under the application data folder, which also keeps it
// for the runs where the service does not answer. The keys are read once per protector, at the first
// protect() or unprotect().
//
//     auto protector = platform::make_user_data_protector({.data_dir = app_data_dir});
//     auto sealed = protector->protect(bytes);            // std::expected<std::vector<uint8_t>, ProtectError>
//     auto plain = protector->unprotect(*sealed);
//
// Sealed blob: one format byte (1), a 12-byte random nonce, the ciphertext, the 16-byte authentication tag.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

using ProtectKey = std::array<std::uint8_t, 32>;

enum class ProtectError {
  KeyUnavailable,  // no per-user key could be read or created
  SealFailed,      // the cipher failed while sealing
  Malformed,       // the blob is too short or not of a known format
  OpenFailed,      // the blob does not open: sealed under another key, or altered
};

std::string_view to_string(ProtectError);

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // Both are safe to call from any thread.
  virtual std::expected<std::vector<std::uint8_t>, ProtectError> protect(std::span<const std::uint8_t> plain) const = 0;
  virtual std::expected<std::vector<std::uint8_t>, ProtectError> unprotect(
      std::span<const std::uint8_t> sealed) const = 0;
};

struct UserProtectorOptions {
  // The application data folder; the key file is <data_dir>/protect/user.key.
  std::filesystem::path data_dir;
  // Ask the Secret Service first (when a session bus can be found). Off: the key file only.
  bool use_secret_service = true;
  // How long one Secret Service call may take before the key file is used instead.
  std::chrono::milliseconds secret_service_timeout{2000};
};

// The protector of the running user. Key choice, made once at first use:
//  - the Secret Service answers and holds a key: values are sealed with it; the key file gets it too (before
//    its own keys) when it lacks it, so a run without the service still opens what it seals;
//  - it answers without a key: the key file's key is sealed with and handed to the service; with no key file,
//    a new key kept by both;
//  - it does not answer (no session bus, an error, or no reply within the timeout): the key file's key,
//    a new key file when missing.
// A value opens with any key of the run (the service's and every key of the file), so no value sealed in one
// run becomes unreadable because the service answers, or does not, in the next. When no key can be had,
// protect() and unprotect() fail with KeyUnavailable for the whole run.
std::shared_ptr<DataProtector> make_user_data_protector(UserProtectorOptions options);

// A protector whose key lives only in the key file under `data_dir` (tests, and machines without a session).
std::shared_ptr<DataProtector> make_key_file_data_protector(const std::filesystem::path& data_dir);

// A protector over a fixed key (tests).
std::shared_ptr<DataProtector> make_fixed_key_data_protector(const ProtectKey& key);

}  // namespace platform
