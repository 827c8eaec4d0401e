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
#include "mo2/install_context.hpp"

namespace tolvane {

namespace fs = std::filesystem;

extern std::atomic<std::uint64_t> MOD_WORK_COUNTER;

void install_ready_mods(InstallContext& context, const fs::path& game_dir, bool direct);

std::vector<std::string> archives_of_files(const std::vector<PlanFile>& files);
bool mod_archives_ready(const std::map<std::string, fs::path>& located, const PlanMod& mod);
// The meta.ini text of an installed mod (CR LF lines).
std::string managed_mod_meta(const PlanMod& mod, const std::string& folder_name);

}  // namespace tolvane
