// The page commands served by the Mod Organizer 2 instance module.
#pragma once
#include <vector>

#include "core/command.hpp"

namespace tolvane {

// mo2_status, mo2_open, install_mo2_only.
std::vector<CommandSpec> mo2_commands();

}  // namespace tolvane
