#pragma once
// The machine's identifier as the operating system keeps it: on Linux the systemd machine id, the D-Bus
// machine id, then the firmware's product UUID when this user may read it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The places read, in order (tests give their own files).
struct MachineIdSources {
  std::vector<std::filesystem::path> files = {"/etc/machine-id", "/var/lib/dbus/machine-id",
                                              "/sys/class/dmi/id/product_uuid"};
};

// The first usable identifier of the sources, in lower case without surrounding white space; nullopt when none
// is. A source is skipped when it is missing or unreadable, empty, "uninitialized" (a machine id not yet
// committed) or all zeros (a firmware that fills no UUID).
std::optional<std::string> read_system_machine_id(const MachineIdSources& sources = {});

// Whether a text read as a machine identifier carries one (the rules above, on a text already trimmed and in
// lower case).
bool is_usable_machine_id(std::string_view id);

}  // namespace platform
