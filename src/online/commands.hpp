// The page commands served by the accounts, online services and launch module.
#pragma once
#include <vector>

#include "core/command.hpp"

namespace tolvane {

// discord_login, discord_logout, nexus_login, nexus_logout, nexus_get_user, api_status,
// api_news, api_serverinfo, api_modlist.
std::vector<CommandSpec> account_commands();
// launch_skse, game_is_running, app_check_update, app_install_update.
std::vector<CommandSpec> launch_commands();

}  // namespace tolvane
