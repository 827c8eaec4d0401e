// The two reading commands about the player's install: install_status (SKSE, cleaned masters,
// modpack) and files_update_check (the backend's client-files version against the installed one,
// with the local signs of an unfinished or damaged install).
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tolvane {

nlohmann::json install_status();
// With the backend's version already fetched (nothing when it could not be read).
nlohmann::json files_update_check_with(const std::optional<std::string>& server_version);
nlohmann::json files_update_check();

}  // namespace tolvane
