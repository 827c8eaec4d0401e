// The page's settings commands: loading the settings it shows (after refreshing the server list
// and making sure a game folder is known) and saving the keys it changes.
#pragma once
#include <nlohmann/json.hpp>

namespace tolvane {

// LauncherSettings.
nlohmann::json settings_load();
// Stores the accepted keys exactly as sent and answers null; a typed folder that
// check_typed_folder refuses stores nothing and answers {error}, as does a failed write.
nlohmann::json settings_save(const nlohmann::json& data);

}  // namespace tolvane
