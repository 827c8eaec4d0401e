// The folders the launcher starts programs from: the base folder (Mod Organizer 2 and its Nexus
// link handler) and the isolated game copy (the script extender's loader). A program there runs
// as the player, so each must be one the system can start a program from, and one no other
// account may change, before anything is installed into it or started from it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Why no program could be started from base, base/skyrim and the programs the launch starts there
// (platform::launch_limits), finished and translated; nothing when every one fits. named is the
// folder the player named when base is a folder below it (copy_base_folder): the message then
// names that folder and the most characters it may have.
std::optional<std::string> launch_length_problem(const fs::path& base, const fs::path& named = {});

// The folder, or where it will be made, judged as the launcher's own data folder is: every folder
// above it passes the chain check (Linux), it is the player's, and no other account may write in
// it (Linux: mode and chain; Windows: its access list). A link is judged where it leads. A missing
// folder passes when the folders above it do. The failure says who else may change it and how to
// close it.
Status check_program_folder(const fs::path& dir);
// check_program_folder, then makes dir and its missing parents as the player's own
// (platform::make_player_folders).
Status make_program_folder(const fs::path& dir);

}  // namespace tolvane
