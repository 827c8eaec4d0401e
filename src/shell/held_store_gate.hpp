// Commands that act on what the stored settings choose (the folders, the copy, the installs, the
// link handler, the launch): while config.json could not be read at this start they answer why and
// do nothing, so no page, however it got there, makes them run on the defaults.
#pragma once
#include <string>
#include <vector>

#include "core/command.hpp"

namespace tolvane {

// The names of the commands held back, in the table's order.
const std::vector<std::string>& held_store_gated_commands();

// The same commands, each of the held ones answering the held-back notice in its own answer's
// form while the store is held back.
std::vector<CommandSpec> gate_on_held_store(std::vector<CommandSpec> commands);

}  // namespace tolvane
