#include "game/commands.hpp"

namespace tolvane {

std::vector<CommandSpec> game_commands() { return {}; }

}  // namespace tolvane
