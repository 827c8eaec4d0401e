// Signing out: forgetting the Discord login and its game session (and the play token file the
// game reads), forgetting the Nexus Mods login, and telling the page which Nexus account is in.
// Purely local: nothing is sent anywhere.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.hpp"

namespace tolvane {

// Data/Platform/PluginsNoLoad/auth-data-no-load.js below a game folder.
std::filesystem::path auth_data_file(const std::filesystem::path& game_dir);

// {"success": true}, with a `warning` when the disk refused to forget the sign-in: signed out for
// this run, signed in again at the next start.
nlohmann::json discord_logout();
nlohmann::json nexus_logout();
nlohmann::json nexus_get_user();  // the stored NexusUser, or null

// What a sign-in answer says beside its success when the disk refused to keep it.
std::string sign_in_not_saved(const Status& saved);

}  // namespace tolvane
