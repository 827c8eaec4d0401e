// Signing out: forgetting the Discord login and its game session (and the play token file the
// game reads), forgetting the Nexus Mods login, and telling the page which Nexus account is in.
// Purely local: nothing is sent anywhere.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>

namespace tolvane {

// Data/Platform/PluginsNoLoad/auth-data-no-load.js below a game folder.
std::filesystem::path auth_data_file(const std::filesystem::path& game_dir);

nlohmann::json discord_logout();  // {"success": true}
nlohmann::json nexus_logout();    // {"success": true}
nlohmann::json nexus_get_user();  // the stored NexusUser, or null

}  // namespace tolvane
