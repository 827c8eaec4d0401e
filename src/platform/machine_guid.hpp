// The machine identifier reported to the backend after a Discord login: MachineGuid on Windows,
// the systemd machine id here. Tests point it at a file of their own.
#pragma once
#include <optional>
#include <string>

namespace tolvane::platform {

// The raw identifier, trimmed, or nullopt when it cannot be read. Linux: the file named by
// $TOLVANE_MACHINE_ID_FILE, else /etc/machine-id; read only when it is a regular file of at most
// 4 KiB.
std::optional<std::string> read_machine_guid_raw();

}  // namespace tolvane::platform
