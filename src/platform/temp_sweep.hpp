// The launcher's temporary names, and the sweep of those a writer left behind when it was killed
// (or lost power) between creating its unique temp file and renaming it into place: found by
// name beside their target and removed once the process that made them is gone.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// A fresh temporary name for a file beside target_name: "<target name>.tolvane-<pid>-<n>.tmp",
// the target's name cut short (between two characters) where the whole would pass 255 bytes, so
// that every name the system takes has temporary names it takes too. The program's name is what
// tells it from a player's file (a "notes.2024-12.tmp" is theirs); the process id tells the
// sweep whether its writer still runs. Every temporary name the launcher makes comes from here.
std::string temp_name_for(std::string_view target_name);

// Removes the entries temp_name_for made for target (cut short or not) whose process no longer
// runs (never this process's own). Entries are removed as entries: a link is never followed.
// Names without the program's mark are never touched, whatever their form.
void sweep_dead_temps(const std::filesystem::path& target);
// The same for every target in dir at once.
void sweep_dead_temps_in(const std::filesystem::path& dir);

// Removes, with everything in them, the folders make_private_temp_dir made ("<prefix><pid>-<unique>",
// for each of PRIVATE_FOLDER_PREFIXES) whose process no longer runs (never this process's own): in
// temp_folder() when it keeps names (temp_folder_keeps_names), and in data_folder. Only a folder
// this user made and kept closed to everyone else is touched (owner and mode, or owner and a DACL
// that lets the user alone in), and a link below it is removed as itself, never entered. A name
// without that exact form is passed over; the paths given back have the form and are still there:
// no such folder (left whole), or one that could not be opened or emptied.
std::vector<std::filesystem::path> sweep_dead_private_temp_dirs(const std::filesystem::path& data_folder);

}  // namespace tolvane::platform
