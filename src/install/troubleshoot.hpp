// The troubleshooting commands that run one installer step alone: install_skse and
// install_masters, on the game folder the install would use, holding INSTALL_BUSY throughout.
// Each tells what it has to say besides success in its result's `warning` (null when nothing).
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.hpp"

namespace tolvane {

Result<std::filesystem::path> resolve_install_game_dir(const std::string& what);
nlohmann::json install_skse_command(const nlohmann::json& opts);
nlohmann::json install_masters_command(const nlohmann::json& opts);

}  // namespace tolvane
