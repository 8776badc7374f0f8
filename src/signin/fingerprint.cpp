/*
 * Builds the machine's fingerprint, writes it and the related requests as JSON, and reads the
 * backend's answer. Collection runs one way: machine_identifier picks a raw identifier,
 * sent_machine_id turns it into a keyed hash, and collect_hardware_fingerprint hashes that with
 * platform and architecture into `hwid`. The three serializers share hardware_info_json, so the
 * components have the same form in each request. The shared state is the kept identifier file,
 * whose read-or-create sequence runs under one mutex.
 */
#include "src/signin/fingerprint.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/crypto/crypto.hpp"
#include "core/fs/fs.hpp"
#include "core/text/utf8.hpp"

namespace app::signin {

using core::json::member_is;
using core::json::text_member;

namespace {

using core::json::Json;
using core::json::OrderedJson;

OrderedJson optional_text(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : nullptr; }

// The JSON library throws when a string is not valid UTF-8; catching it here lets the serializers
// hand the failure back as a value.
std::expected<std::string, std::string> dump(const OrderedJson& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// One kept identifier per process at a time: two first fingerprints must not each make and keep their own.
std::mutex g_kept_id_mutex;

// The lock covers the read and the write together, so a second caller finds the file the first one
// made. Each nullopt returned here becomes "unknown" in machine_identifier.
std::optional<std::string> kept_identifier(const std::filesystem::path& folder) {
  std::lock_guard lock(g_kept_id_mutex);
  const auto file = folder / kKeptMachineIdFileName;
  auto content = core::fs::read_file(file, 4096);
  if (content) {
    std::string id(core::text::trim_white_space(*content));
    // The identifier later keys an HMAC, so a difference in case or surrounding space would give
    // another machine id; it is normalised at each read, and the file itself is not rewritten. The
    // unsigned char parameter matters: tolower is undefined for negative values.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (core::text::is_valid_utf8(id) && platform::is_usable_machine_id(id)) return id;
  } else if (content.error() != std::errc::no_such_file_or_directory) {
    // A file that is there but cannot be read (permissions, an I/O error, over-size) may hold the machine's
    // identity: it is left as it is, and this run has none.
    spdlog::warn("[HWID] identifiant de machine conserve illisible : machine inconnue pour cette session");
    return std::nullopt;
  }
  // Reached when the file is missing or its content failed the check above. 16 random bytes give
  // 32 hex characters.
  std::string id = core::crypto::to_hex(core::crypto::random_bytes(16));
  if (!core::fs::create_private_directories(folder)) return std::nullopt;
  const auto written = core::fs::atomic_replace(file, id, std::nullopt,
                                                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                                core::fs::ExistingMode::Reset);
  // A SyncFolder failure comes once the new file is in place, so the identifier still counts as
  // kept. After another failure it is dropped: using an identifier that was not stored would make
  // the machine look new at the next run.
  if (!written && written.error().stage != core::fs::ReplaceStage::SyncFolder) return std::nullopt;
  return id;
}

}  // namespace

OrderedJson hardware_info_json(const HardwareInfo& info) {
  // A missing GPU is one null, while a GPU with unknown details is an object whose members are
  // null.
  OrderedJson gpu = nullptr;
  if (info.gpu) {
    gpu = OrderedJson::object();
    gpu["vendor"] = optional_text(info.gpu->vendor);
    gpu["renderer"] = optional_text(info.gpu->renderer);
    gpu["driverVersion"] = optional_text(info.gpu->driver_version);
  }
  OrderedJson cpu = OrderedJson::object();
  cpu["model"] = info.cpu.model;
  cpu["cores"] = info.cpu.cores;
  cpu["speedMhz"] = info.cpu.speed_mhz;
  OrderedJson out = OrderedJson::object();
  out["machineId"] = info.machine_id;
  out["cpu"] = std::move(cpu);
  out["gpu"] = std::move(gpu);
  out["primaryMac"] = optional_text(info.primary_mac);
  out["hostname"] = info.hostname;
  out["platform"] = info.platform;
  out["arch"] = info.arch;
  out["totalMemoryGb"] = info.total_memory_gb;
  out["osVersion"] = info.os_version;
  return out;
}

std::expected<std::string, std::string> serialize_hardware_fingerprint(const HardwareFingerprint& fingerprint) {
  OrderedJson out = OrderedJson::object();
  out["hwid"] = fingerprint.hwid;
  out["hwidVersion"] = fingerprint.hwid_version;
  out["components"] = hardware_info_json(fingerprint.components);
  out["collectedAt"] = fingerprint.collected_at;
  return dump(out);
}

std::expected<std::string, std::string> serialize_device_key_request(std::string_view public_key,
                                                                     const HardwareInfo& components) {
  OrderedJson out = OrderedJson::object();
  out["publicKey"] = std::string(public_key);
  out["components"] = hardware_info_json(components);
  return dump(out);
}

std::expected<std::string, std::string> serialize_with_fingerprint(const OrderedJson& first,
                                                                   const HardwareFingerprint& fingerprint) {
  // A `first` that is not an object is replaced by an empty one. If it already holds "hwid" or
  // "components", the fingerprint's values overwrite them.
  OrderedJson out = first.is_object() ? first : OrderedJson::object();
  out["hwid"] = fingerprint.hwid;
  out["components"] = hardware_info_json(fingerprint.components);
  return dump(out);
}

std::string machine_identifier(const FingerprintSources& sources) {
  // The system's identifier is tried first, so the kept file is neither read nor created on a
  // machine that has one.
  if (auto id = platform::read_system_machine_id(sources.system)) return std::move(*id);
  if (sources.kept_id_folder) {
    if (auto id = kept_identifier(*sources.kept_id_folder)) return std::move(*id);
  }
  return std::string(kUnknownMachineId);
}

std::string sent_machine_id(std::string_view identifier, std::string_view app_id) {
  // Hashing "unknown" would give an ordinary-looking GUID, the same on each such machine; sent as
  // it is, it stays recognisable.
  if (identifier == kUnknownMachineId) return std::string(kUnknownMachineId);
  const auto mac = core::crypto::hmac_sha256(identifier, app_id);
  const std::string hex = core::crypto::to_hex(std::span<const std::uint8_t>(mac.data(), 16));
  // The 32 hex digits are cut 8-4-4-4-12: 00112233445566778899aabbccddeeff becomes
  // 00112233-4455-6677-8899-aabbccddeeff.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20, 12);
}

std::string machine_guid_from_reg_query(std::string_view output) {
  const std::string text = core::text::to_utf8_lossy(output);
  constexpr std::string_view kMarker = "REG_SZ";
  const auto first = text.find(kMarker);
  if (first == std::string::npos) return std::string(kUnknownMachineId);
  // `piece` is a view into `text`, which must outlive it. For "MachineGuid REG_SZ  AB12-CD\r\n" it
  // starts just after the marker, and the result is "ab12-cd".
  std::string_view piece(text);
  piece.remove_prefix(first + kMarker.size());
  if (const auto next = piece.find(kMarker); next != std::string_view::npos) piece = piece.substr(0, next);
  std::string out;
  for (std::size_t i = 0; i < piece.size();) {
    const std::size_t start = i;
    const auto c = core::text::next_code_point(piece, i);
    if (!c) {
      // Stepping one byte past an undecodable position keeps the loop moving; that byte is left
      // out of the result.
      ++i;
      continue;
    }
    if (!core::text::is_white_space(*c)) out.append(piece.substr(start, i - start));
  }
  if (out.empty()) return std::string(kUnknownMachineId);
  return core::text::to_lower_unicode(out);
}

HardwareFingerprint collect_hardware_fingerprint(const FingerprintSources& sources) {
  HardwareFingerprint fingerprint;
  std::string identifier = machine_identifier(sources);
  fingerprint.components.machine_id = sent_machine_id(identifier, sources.app_id);
  core::crypto::secure_wipe(identifier);
  fingerprint.components.platform = sources.platform;
  fingerprint.components.arch = sources.arch;
  // Built from the hashed machine id, so `hwid` depends on the application id too, and the three
  // components must be set before this line. Without an identifier the text is, for example,
  // "unknown|win32|x64". The collection time takes no part, so repeated collections give the same
  // `hwid`.
  const std::string identity =
      fingerprint.components.machine_id + "|" + fingerprint.components.platform + "|" + fingerprint.components.arch;
  fingerprint.hwid = core::crypto::to_hex(core::crypto::sha256(identity));
  fingerprint.hwid_version = 3;
  const auto now = sources.clock != nullptr ? sources.clock->wall_now() : std::chrono::system_clock::now();
  fingerprint.collected_at = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fingerprint;
}

std::string outcome_text(const HwidOutcome& outcome) {
  switch (outcome.kind) {
    case HwidOutcomeKind::Ok: return "Ok";
    case HwidOutcomeKind::Refused: return "Refusee";
    case HwidOutcomeKind::Unavailable: return "Indisponible";
    case HwidOutcomeKind::Banned: return outcome.reason ? "Banni (" + *outcome.reason + ")" : "Banni";
  }
  // Reached only by a value outside the enumerators.
  return "Ok";
}

HwidOutcome classify_hwid_response(std::uint16_t status, const Json& body) {
  // The ban is tested first, so a body carrying both marks reads as Banned. A 403 with neither
  // falls through to the final warning.
  if (status == 403) {
    if (member_is(body, "error", "Machine bannie")) {
      spdlog::warn("[HWID] machine bannie");
      return HwidOutcome{HwidOutcomeKind::Banned, text_member(body, "reason")};
    }
    if (member_is(body, "device", "confirmation_required")) {
      spdlog::info("[HWID] machine inconnue : confirmation demandee");
      return HwidOutcome{HwidOutcomeKind::Refused, std::nullopt};
    }
  } else if (status >= 200 && status <= 299) {
    spdlog::info("[HWID] empreinte enregistree");
    return HwidOutcome{};
  }
  // The caller gets the same Ok as for a 2xx; only the log tells them apart. A 500 without a text
  // "error" logs "(500): ?".
  spdlog::warn("[HWID] enregistrement refuse ({}): {}", status, text_member(body, "error").value_or("?"));
  return HwidOutcome{};
}

}  // namespace app::signin
