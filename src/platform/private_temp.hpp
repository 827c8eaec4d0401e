// Private temporary folders: made fresh with a unique name and readable by the owner only, so
// nothing another user planted can stand in for a file the launcher is about to run.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::platform {

// The user's temporary folder (%TEMP% on Windows; $TMPDIR, else /tmp here).
std::filesystem::path temp_folder();

// A new folder in temp_folder() named "<prefix><this process's id>-<unique>", open to its owner
// alone from the moment it exists; nullopt with the reason in *error.
std::optional<std::filesystem::path> make_private_temp_dir(const std::string& prefix,
                                                           std::string* error = nullptr);

}  // namespace tolvane::platform
