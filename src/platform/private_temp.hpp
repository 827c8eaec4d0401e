// Private temporary folders: made fresh with a unique name and readable by the owner only, so
// nothing another user planted can stand in for a file the launcher is about to run.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

// The start of the name of each of the launcher's private temporary folders: an update's (the
// installer runs from it) and master cleaning's (a master's copy for xdelta3 and its result).
// The start-up sweep looks for these names alone.
inline constexpr const char* UPDATE_FOLDER_PREFIX = "tolvane-update-";
inline constexpr const char* XDELTA_FOLDER_PREFIX = "tolvane-xdelta-";
inline constexpr std::array<std::string_view, 2> PRIVATE_FOLDER_PREFIXES = {UPDATE_FOLDER_PREFIX,
                                                                            XDELTA_FOLDER_PREFIX};

// The user's temporary folder (%TEMP% on Windows; $TMPDIR, else /tmp here).
std::filesystem::path temp_folder();

// True when no other account can rename or remove what this user keeps in temp_folder(): it is
// this user's or the system's, and others may not write in it, or may only as the sticky bit
// allows (their own entries alone), and no folder above it may be changed by another account
// (judge_place_chain). On Windows: no account but the user, SYSTEM and the
// Administrators may delete in it or change its permissions. A temporary folder others can write
// without that (a TMPDIR some players set) holds none of the launcher's private folders: another
// account could rename one of its own to a name of ours.
bool temp_folder_keeps_names();

// Where the private folders are made and swept: temp_folder() when it keeps names, else
// data_folder (the launcher's own, closed to others).
std::filesystem::path private_folder_place(const std::filesystem::path& data_folder);

// A new folder in private_folder_place(data_folder) named "<prefix><this process's id>-<unique>",
// open to its owner alone from the moment it exists; nullopt with the reason in *error.
std::optional<std::filesystem::path> make_private_temp_dir(const std::string& prefix,
                                                           const std::filesystem::path& data_folder,
                                                           std::string* error = nullptr);

}  // namespace tolvane::platform
