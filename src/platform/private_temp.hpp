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

// A new folder in temp_folder() named "<prefix><this process's id>-<unique>", open to its owner
// alone from the moment it exists; nullopt with the reason in *error.
std::optional<std::filesystem::path> make_private_temp_dir(const std::string& prefix,
                                                           std::string* error = nullptr);

}  // namespace tolvane::platform
