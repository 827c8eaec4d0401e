// Temporary files left by a writer that was killed (or lost power) between creating its unique
// temp file and renaming it into place: found by name beside their target and removed once the
// process that made them is gone.
#pragma once
#include <filesystem>

namespace tolvane::platform {

// Removes the entries "<target name>.<pid>-<n>.tmp" beside target whose process no longer runs
// (never this process's own). Entries are removed as entries: a link is never followed.
void sweep_dead_temps(const std::filesystem::path& target);
// The same for every target in dir at once.
void sweep_dead_temps_in(const std::filesystem::path& dir);

}  // namespace tolvane::platform
