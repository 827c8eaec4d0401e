// install_mo2_only: installs or repairs the portable Mod Organizer 2 on its own and prepares the
// instance for the current game folder.
#pragma once
#include <nlohmann/json.hpp>

namespace tolvane {

nlohmann::json install_mo2_only(const nlohmann::json& opts);

}  // namespace tolvane
