// The isolated game copy command: picks and records the base folder, makes sure Mod Organizer 2
// is there, copies the vanilla game files from the player's game folder (or reuses a complete
// copy; with force, deletes and copies again), cleans the copy's masters and sets up the instance.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tolvane {

namespace fs = std::filesystem;

// The base folder for a baseDir argument: the given (trimmed) folder or base_dir(), kept when its
// last component is "tolvane" (any case) or it holds the instance marker, else its "Tolvane".
fs::path choose_base_folder(const std::optional<std::string>& base_dir_arg);

nlohmann::json game_create_isolated(const std::optional<std::string>& base_dir_arg, const nlohmann::json& opts);

}  // namespace tolvane
