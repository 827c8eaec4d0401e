// The instance rules that keep the player's setup in line with the server's modpack: unauthorised
// mods disabled, stray overwrite files removed, unused Creation Club files quarantined, shadowing
// client files removed, and dropped direct-mode mods taken out of Data.
#pragma once
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tolvane {

namespace fs = std::filesystem;

bool is_plugin_file(const std::string& name);
std::vector<std::string> disable_unauthorised_mods();
std::vector<std::string> clean_overwrite();
std::size_t quarantine_cc_files(const fs::path& game_dir, const std::vector<std::string>& plugins,
                                const std::vector<std::string>& extra);
void remove_shadowing_client_files();
void drop_removed_mods(const fs::path& game_dir, const std::set<std::string>& current);

}  // namespace tolvane
