// The page commands served by the game-files module.
#pragma once
#include <vector>

#include "core/command.hpp"

namespace tolvane {

// Folder detection and checks, settings, graphics, field of view, hotkeys and key map.
std::vector<CommandSpec> game_commands();
// The isolated game copy's status.
std::vector<CommandSpec> gamecopy_commands();

}  // namespace tolvane
