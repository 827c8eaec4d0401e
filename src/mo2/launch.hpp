// Mod Organizer 2 as a program: its status, opening it on the launcher's profile, starting the
// game through its SKSE shortcut, and the registration of its nxm link handler.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

nlohmann::json mo2_status();
nlohmann::json mo2_open();
// Nothing on success, else the message.
std::optional<std::string> launch_via_mo2(const fs::path& game_dir);
// The command the system runs for an nxm link: the handler in the base folder in quotes, then the
// link in quotes ("%1"). Windows splits it as CommandLineToArgvW does, where a quoted program path
// runs to the next quote whatever stands before it, and its shell takes "%1", "%U" and the like
// for values of its own wherever they stand: a handler path holding `"` or `%` cannot be said in
// it, and is refused with the reason.
Result<std::string> nxm_handler_command(const fs::path& handler);
void register_nxm_handler();

}  // namespace tolvane
