// The page commands served by the modpack installer.
#pragma once
#include <vector>

#include "core/command.hpp"

namespace tolvane {

// install_start, install_status, install_skse, install_masters, files_update_check,
// game_create_isolated.
std::vector<CommandSpec> install_commands();
// Commands of archive acquisition (none are page commands today; kept for symmetry).
std::vector<CommandSpec> acquisition_commands();

}  // namespace tolvane
