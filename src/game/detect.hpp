// Finding the player's Skyrim Special Edition folder without asking: the installers' registry
// entries, every registered GOG game, then the usual Steam library folders.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

namespace fs = std::filesystem;

inline constexpr const char* SKYRIM_EXE = "SkyrimSE.exe";

// True when dir is not empty and dir/SkyrimSE.exe exists (of any kind).
bool has_skyrim_exe(const std::string& dir);

// A string value under HKEY_LOCAL_MACHINE, trimmed; nothing for a missing key or value or a value
// of a non-string type.
std::optional<std::string> read_hklm_string(const std::string& key_path, const std::string& value_name);

// Every candidate folder in testing order (all registry reads happen here).
std::vector<std::string> detect_candidates();
// The first candidate that holds SkyrimSE.exe.
std::optional<std::string> detect_game_dir();

// Keeps a stored skyrimPath that still holds SkyrimSE.exe, one whose look failed and one whose
// text is refused (with its warning); otherwise (nothing stored, or no SkyrimSE.exe there)
// detects a folder and stores it with its store edition.
void ensure_skyrim_path();
// The start-up game-folder check of the setup hook (the same as ensure_skyrim_path).
void run_startup_game_check();

}  // namespace tolvane
