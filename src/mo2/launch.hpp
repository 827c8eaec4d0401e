// Mod Organizer 2 as a program: its status, opening it on the launcher's profile, starting the
// game through its SKSE shortcut, and the registration of its nxm link handler.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tolvane {

namespace fs = std::filesystem;

nlohmann::json mo2_status();
nlohmann::json mo2_open();
// Nothing on success, else the message.
std::optional<std::string> launch_via_mo2(const fs::path& game_dir);
void register_nxm_handler();

}  // namespace tolvane
