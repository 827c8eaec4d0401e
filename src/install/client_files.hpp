// The multiplayer client's two files in the game's Data/Platform folder (its settings file and
// the auth data file), and the presence tests that tell whether the client is installed.
#pragma once
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Relative to the game's Data folder; without them the client cannot run.
inline constexpr std::array<std::string_view, 3> CLIENT_FILES = {
    "Platform/Plugins/tarvo5-client.js", "SKSE/Plugins/Halmonde.dll", "SKSE/Plugins/Quessfin.dll"};

// The settings file's object as it would be written (everything but the file and store effects);
// the message "installer.noProfile" for an offline server without a profile id.
Result<nlohmann::json> client_settings_object(const fs::path& settings_path, const ServerEntry& server,
                                              const std::optional<nlohmann::json>& server_info);
// Writes the client settings file (and, for an online server, the auth data file with an empty
// session); removes pendingClientHotkeys once written. Both files go through temp + rename.
Status write_client_settings(const fs::path& settings_path, const ServerEntry& server,
                             const std::optional<nlohmann::json>& server_info);
// "//" + the compact identity object; readable by the owner only. Best effort, logs a failure
// without the session.
void write_auth_data(const fs::path& settings_path, const std::string& session);

bool client_file_present(const fs::path& game_dir, bool mo2_mode, std::string_view relative_path);
bool is_skse_binary_name(std::string_view file_name);
// Every client file present (in the order above, stopping at the first missing) and a preloader.
bool client_complete(const fs::path& game_dir, bool mo2_mode);

}  // namespace tolvane
