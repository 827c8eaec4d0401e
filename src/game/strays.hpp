// Stray-file pruning: the isolated game copy holds only the vanilla files, the files the launcher
// places there and what the game and the client write while they run; everything else (ENB,
// ReShade, leftovers of other tools, files the server no longer lists) is deleted. The player's
// own game folder is never touched.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/install_plan.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Files the launcher writes into the game folder, relative and lower case.
inline constexpr std::array<std::string_view, 7> LAUNCHER_MANAGED_FILES = {
    "skyrim.ccc",
    "vanilla-copy-complete.json",
    "creations-complete.json",
    "data/platform/plugins/tarvo5-client-settings.txt",
    "data/platform/pluginsnoload/auth-data-no-load.js",
    "data/interface/controls/pc/controlmap.txt",
    "controlmap_custom.txt"};

// The preloader's DLL names; either one in the game root means the preloader is installed.
inline constexpr std::array<std::string_view, 2> PRELOADER_DLLS = {"d3dx9_42.dll", "winhttp.dll"};

bool has_preloader_dll(const fs::path& game_dir);

// Files the game and the client produce while they run (logs, screenshots, client folders).
bool is_runtime_file(std::string_view relative);

// Creates Data/Platform/PluginsDev and Data/Platform/PluginsNoLoad; errors are ignored.
void ensure_platform_dirs(const fs::path& game_dir);

// A plan path in the form placement gives it: "/" and "\" separators, empty and "." segments
// dropped, lower-cased; nothing for a path that placement would refuse.
std::optional<std::string> normalized_plan_path(const fs::path& game_dir, std::string_view to);

// Deletes the strays of the isolated copy and the folders that leaves empty; returns how many
// files were removed (0 when pruning does not apply). Always ensures the Platform folders.
std::uint64_t prune_strays(const fs::path& game_dir, const InstallPlan& plan);

}  // namespace tolvane
