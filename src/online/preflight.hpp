// The launch's local checks and repairs: every reason the game cannot start yet (as one list the
// player sees at once), the unknown-DLL scan of direct mode, the game's own Plugins.txt in the
// player's local application data, and the guard against a Creation Club catalogue that a newer
// game version wrote.
#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "core/result.hpp"
#include "game/strays.hpp"  // PRELOADER_DLLS

namespace tolvane {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 6> VANILLA_MASTERS = {
    "skyrim.esm", "update.esm", "dawnguard.esm", "hearthfires.esm", "dragonborn.esm", "_resourcepack.esl"};
inline constexpr std::array<std::string_view, 12> LAUNCH_VANILLA_ROOT_FILES = {
    "SkyrimSE.exe", "SkyrimSELauncher.exe", "bink2w64.dll",  "ControlMap_Custom.txt",
    "steam_api64.dll", "Galaxy64.dll", "goggame-1711230643.hashdb", "goggame-1711230643.info",
    "High.ini", "Medium.ini", "Low.ini", "Ultra.ini"};
inline constexpr std::array<std::string_view, 4> LOCAL_PROFILE_FOLDERS = {
    "Skyrim Special Edition", "Skyrim Special Edition GOG", "Skyrim Special Edition EPIC",
    "Skyrim Special Edition MS"};

// What the launch needs of the Mod Organizer 2 instance and the installer's client files. Each
// member starts as the call into its module; tests replace members to record or fail them.
struct LaunchNeighbours {
  std::vector<std::string> client_files;  // CLIENT_FILES, relative to Data
  std::function<bool(const fs::path& game, bool mo2_mode, const std::string& relative)> client_file_present;
  std::function<bool(const fs::path& game)> has_preloader_dll;
  std::function<bool(const std::string& name)> is_skse_binary_name;
  std::function<nlohmann::json(const fs::path& game)> read_installed_manifest;
  std::function<Status(const fs::path& settings_file, const ServerEntry& server,
                       const std::optional<nlohmann::json>& info)>
      write_client_settings;
  std::function<void(const fs::path& settings_file, const std::string& session)> write_auth_data;
  std::function<bool()> mo2_exe_exists;
  // The base folder and Mod Organizer 2's programs as the player's own, before anything is written.
  std::function<Status()> check_mo2_programs;
  // The game folder's Data and the folders the launch writes into there (the client settings and
  // the play token, the key map), as the player's own, before anything is written.
  std::function<Status(const fs::path& game)> check_game_folders;
  std::function<void(const fs::path& game, const std::optional<std::vector<std::string>>& plugins)> setup_mo2_instance;
  std::function<void(const fs::path& game, const std::vector<std::string>& plugins,
                     const std::vector<std::string>& extra)>
      quarantine_cc_files;
  std::function<void()> clean_overwrite;
  std::function<void()> disable_unauthorised_mods;
  std::function<void()> remove_shadowing_client_files;
  std::function<Status(const fs::path& game)> launch_via_mo2;
};
LaunchNeighbours& launch_neighbours();
void reset_launch_neighbours_for_tests();

bool is_dll_name(std::string_view name);
bool is_exe_name(std::string_view name);
bool is_not_vanilla_master(std::string_view name);
// game/Data/name cannot be found (a name that is not a plain relative path counts as missing).
bool is_missing_from_data(const fs::path& game, const std::string& name);
// Missing also when the file is there but the game cannot be given its name (game_reads_plugin_name).
bool is_missing_plugin(const fs::path& game, bool mo2_mode, const std::string& name);
std::string path_to_string(const fs::path& path);

// Finished messages, empty when the game may start.
std::vector<std::string> launch_preflight(const fs::path& game, bool mo2_mode,
                                          const std::optional<nlohmann::json>& server_info);

// DLLs in the game folder and its SKSE plugin folder that nothing the launcher knows accounts for.
std::vector<std::string> unknown_game_binaries(const fs::path& game);

// The game's folders under LOCALAPPDATA; empty when LOCALAPPDATA is unset (nothing is written
// then, rather than into a folder relative to wherever the launcher runs).
std::vector<fs::path> local_profile_dirs();

struct PluginsTxtResult {
  std::vector<std::string> missing;   // server plugins absent from Data: nothing written
  std::optional<std::string> error;   // a Plugins.txt that could not be written (finished text)
  bool written = false;
};
PluginsTxtResult write_plugins_txt(const fs::path& game, const std::vector<std::string>& load_order);

void guard_content_catalog();

// The names joined with the separator, for messages that list files or problems.
std::string join_names(const std::vector<std::string>& names, const char* separator);

}  // namespace tolvane
