#include "game/commands.hpp"

namespace tolvane {

std::vector<CommandSpec> gamecopy_commands() { return {}; }

}  // namespace tolvane
