#include "online/commands.hpp"

namespace tolvane {

std::vector<CommandSpec> launch_commands() { return {}; }

}  // namespace tolvane
