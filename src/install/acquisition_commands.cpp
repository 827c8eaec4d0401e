#include "install/commands.hpp"

namespace tolvane {

std::vector<CommandSpec> acquisition_commands() { return {}; }

}  // namespace tolvane
