// The player's field of view, kept in step across the settings store, the profile's game INI
// files and the value the multiplayer client records in its chat settings.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvane {

inline constexpr int FOV_MIN = 60;
inline constexpr int FOV_MAX = 140;
inline constexpr int FOV_DEFAULT = 80;

// A number, or text that reads as one, rounded half away from zero and clamped to 60..140.
std::optional<int> clamp_fov(const nlohmann::json& value);
// The first fDefaultWorldFOV of the named profile INI files; an error naming a file that is there
// and could not be read.
Result<std::optional<double>> ini_fov(const std::vector<std::string>& names);
// The stored value, else the profile's, else the default; an error when a file it would come from
// could not be read.
Result<int> read_fov();
// Stores the value and writes it into the profile's INI files; an unreadable value saves nothing.
Status save_fov(const nlohmann::json& value);
// Takes over a field of view changed inside the game when the launcher's value did not change.
void adopt_ingame_fov();

// The graphics_save_fov command's body.
nlohmann::json graphics_save_fov(const nlohmann::json& v);

}  // namespace tolvane
