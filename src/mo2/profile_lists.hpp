// The profile's mod list and plugin list after an install: the server's order first, the player's
// own mods carried over, separators created, the launcher's dropped mods removed.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// Each answers the install's warning when its list was left as it was (held by Mod Organizer 2,
// or not readable now), so the install never reports an order it did not write.
std::optional<std::string> sync_managed_mods(const std::vector<std::string>& order);
std::optional<std::string> write_profile_plugins(const std::vector<std::string>& lines);

}  // namespace tolvane
