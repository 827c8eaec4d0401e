// The profile's mod list and plugin list after an install: the server's order first, the player's
// own mods carried over, separators created, the launcher's dropped mods removed.
#pragma once
#include <string>
#include <vector>

namespace tolvane {

void sync_managed_mods(const std::vector<std::string>& order);
void write_profile_plugins(const std::vector<std::string>& lines);

}  // namespace tolvane
