#include "online/commands.hpp"

namespace tolvane {

std::vector<CommandSpec> account_commands() { return {}; }

}  // namespace tolvane
