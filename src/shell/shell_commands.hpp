// The shell's own page commands: opening known folders and web links, the folder picker and the
// install cancel request.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"

namespace tolvane {

// folder_open, open_external, dialog_open_folder and install_cancel.
std::vector<CommandSpec> shell_commands();

// The folder a folder_open kind names; nullopt for an unknown kind (kinds match exactly).
std::optional<std::filesystem::path> folder_for_kind(const std::string& kind);

}  // namespace tolvane
