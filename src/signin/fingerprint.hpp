#pragma once
// The hardware fingerprint by which the backend recognises a machine, its JSON forms, and the reading of the
// backend's answers to a fingerprint or device-key registration.
//
// The machine identifier never leaves the machine as it is: what is sent as `machineId` is the first 16 bytes of
// HMAC-SHA256 keyed with the identifier over the application id (a build setting), in GUID form. The identifier
// is the system's (machine-id, D-Bus machine id, firmware UUID), else a random one kept in "machine-id.v1"
// (mode 0600) beside the device key's seed, else "unknown" (sent as it is).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "platform/machine_id/machine_id.hpp"

namespace app::signin {

inline constexpr std::string_view kUnknownMachineId = "unknown";
inline constexpr std::string_view kKeptMachineIdFileName = "machine-id.v1";

struct Cpu {
  std::string model;
  std::uint64_t cores = 0;
  std::uint64_t speed_mhz = 0;
};

struct Gpu {
  std::optional<std::string> vendor;
  std::optional<std::string> renderer;
  std::optional<std::string> driver_version;
};

// The components. This version of the fingerprint fills machine id, platform and architecture only.
struct HardwareInfo {
  std::string machine_id;
  Cpu cpu;
  std::optional<Gpu> gpu;
  std::optional<std::string> primary_mac;
  std::string hostname;
  std::string platform;
  std::string arch;
  std::uint64_t total_memory_gb = 0;
  std::string os_version;
};

struct HardwareFingerprint {
  std::string hwid;  // lower-case hex SHA-256 of "<machineId>|<platform>|<arch>"
  std::uint8_t hwid_version = 3;
  HardwareInfo components;
  std::int64_t collected_at = 0;  // milliseconds since 1970
};

// Where a fingerprint's facts come from.
struct FingerprintSources {
  platform::MachineIdSources system;
  // The folder of the kept random identifier (the device key's); none: no identifier is kept.
  std::optional<std::filesystem::path> kept_id_folder;
  std::string app_id;    // the HMAC's message
  std::string platform;  // "win32" in this build
  std::string arch;      // "x64" in this build
  const core::Clock* clock = nullptr;  // null: the system's
};

// The JSON forms: members in the declared order, an absent optional as null. Writing fails only on text that is
// not UTF-8 (the writer's error text).
core::json::OrderedJson hardware_info_json(const HardwareInfo& info);
std::expected<std::string, std::string> serialize_hardware_fingerprint(const HardwareFingerprint& fingerprint);
std::expected<std::string, std::string> serialize_device_key_request(std::string_view public_key,
                                                                     const HardwareInfo& components);
// {"hwid", "components"} (the device confirmation and list requests' shared part), with `first` before them.
std::expected<std::string, std::string> serialize_with_fingerprint(const core::json::OrderedJson& first,
                                                                   const HardwareFingerprint& fingerprint);

// The machine's identifier before hashing: the system's, else the kept one (made and kept when there is no kept
// file; one that holds nothing usable is replaced), else "unknown". A kept file that is there but cannot be read
// is left as it is and gives "unknown" for the call, with the warning "[HWID] identifiant de machine conserve
// illisible : machine inconnue pour cette session". Blocks on file reads; safe from any thread.
std::string machine_identifier(const FingerprintSources& sources);
// What is sent for an identifier: "unknown" as it is; any other identifier as the GUID form of the first 16 bytes
// of HMAC-SHA256(key = identifier, message = app id).
std::string sent_machine_id(std::string_view identifier, std::string_view app_id);
// The machine GUID in the output of the Windows registry tool's query ("... REG_SZ <guid>"): the text between the
// first and the next "REG_SZ" without any white space, in lower case; "unknown" when there is none.
std::string machine_guid_from_reg_query(std::string_view output);

// Collects the fingerprint. Blocks on file reads; never fails.
HardwareFingerprint collect_hardware_fingerprint(const FingerprintSources& sources);

// The reading of an answer to a fingerprint or device-key registration.
enum class HwidOutcomeKind { Ok, Banned, Refused, Unavailable };
struct HwidOutcome {
  HwidOutcomeKind kind = HwidOutcomeKind::Ok;
  std::optional<std::string> reason;  // Banned only
  bool operator==(const HwidOutcome&) const = default;
};
// The log's words: "Ok", "Refusee" (Refused), "Indisponible" (Unavailable), "Banni" or "Banni (<reason>)" (Banned).
std::string outcome_text(const HwidOutcome& outcome);

// An answer to a fingerprint registration: 403 "Machine bannie" -> Banned (with a text `reason`); 403 with
// `device` "confirmation_required" -> Refused; 2xx -> Ok; anything else -> Ok (a refusal that does not block).
// Logs one line ("[HWID] ...").
HwidOutcome classify_hwid_response(std::uint16_t status, const core::json::Json& body);

}  // namespace app::signin
