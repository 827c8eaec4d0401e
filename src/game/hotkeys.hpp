// The multiplayer client's own hotkeys in its settings file, with changes kept pending in the
// settings store while the game runs or is starting.
#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace tolvane {

namespace fs = std::filesystem;

// Data/Platform/Plugins/tarvo5-client-settings.txt in the game folder in use.
fs::path client_settings_path();

// The command bodies. hotkeys_save_at takes the current time for the after-launch wait. A file
// that cannot be read now answers an error naming it: no keys are shown and none are saved (or
// kept waiting) until it can be read.
nlohmann::json hotkeys_load();
nlohmann::json hotkeys_save(const nlohmann::json& h);
nlohmann::json hotkeys_save_at(const nlohmann::json& h, std::uint64_t now_ms);

}  // namespace tolvane
