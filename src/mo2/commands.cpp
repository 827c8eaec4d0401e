#include "mo2/commands.hpp"

namespace tolvane {

std::vector<CommandSpec> mo2_commands() { return {}; }

}  // namespace tolvane
