// The player's own game INI files (read only), the Mod Organizer 2 profile's copies that the
// launcher seeds and edits, the forced defaults applied before an install, and the key map
// override placed in the game folder.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "game/ini.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// The player folder names under Documents/My Games, searched in this order.
const std::vector<std::string>& my_games_folders();

extern const IniEdit BORDERLESS_EDIT;
extern const IniEdit PLATFORM_OFF_EDIT;
extern const IniEdit PROFILE_LOCAL_EDIT;

// The first player folder that holds SkyrimPrefs.ini or, failing that, Skyrim.ini; an error when
// one of them could not be looked at (it may be the player's).
Result<std::optional<fs::path>> find_user_prefs_dir(const std::vector<std::string>& folders);
// SkyrimPrefs.ini in that folder (named even when only Skyrim.ini qualified it).
std::optional<fs::path> user_prefs_path();

fs::path profile_ini_path(const std::string& name);
fs::path profile_prefs_path();
// Where a missing profile file is seeded from; an error when a candidate could not be looked at.
Result<std::optional<fs::path>> default_ini_source(const std::string& name);
// The profile file when it exists, else its default source; never copies. An error when one of
// them could not be looked at: its values are the player's, never the defaults.
Result<std::optional<fs::path>> existing_profile_ini(const std::string& name);
// The profile file's path, seeded from its default source first when it is missing.
Result<fs::path> ensure_profile_ini(const std::string& name);

// Seeds the profile's skyrimprefs.ini when it is missing, from the game folder's own
// Skyrim/SkyrimPrefs.ini or else the player's file, and applies the borderless window to the copy.
// Answers the source used, nothing when there was none (or the file already existed).
Result<std::optional<fs::path>> seed_profile_prefs(const fs::path& game_dir);

void seed_isolated_profile(const fs::path& game_dir);
void write_controlmap_override(const fs::path& game_dir);
void apply_forced_defaults(const fs::path& game_dir);

}  // namespace tolvane
