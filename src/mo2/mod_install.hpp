// The install pass: every pending mod whose archives are all at hand becomes a mod folder of the
// instance (built in a work folder under .b and swapped in) or, in direct mode, files in Data.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/install_plan.hpp"
#include "core/result.hpp"
#include "mo2/install_context.hpp"

namespace tolvane {

namespace fs = std::filesystem;

extern std::atomic<std::uint64_t> MOD_WORK_COUNTER;

void install_ready_mods(InstallContext& context, const fs::path& game_dir, bool direct);

std::vector<std::string> archives_of_files(const std::vector<PlanFile>& files);
bool mod_archives_ready(const std::map<std::string, fs::path>& located, const PlanMod& mod);
// Puts the finished folder `built` at mods/<folder>, where only a real folder marked by our
// meta.ini is ours: ours goes (kept under "<folder>.stale" until the new one is in place), and
// anything else there is the player's, moved aside to "<folder> (player's copy)", logged and told
// in `warnings`, and moved back when the swap fails.
Status swap_into_mods(const fs::path& built, const std::string& folder, std::vector<std::string>& warnings);
// The meta.ini text of an installed mod (CR LF lines).
std::string managed_mod_meta(const PlanMod& mod, const std::string& folder_name);

}  // namespace tolvane
