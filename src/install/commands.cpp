#include "install/commands.hpp"

namespace tolvane {

std::vector<CommandSpec> install_commands() { return {}; }

}  // namespace tolvane
