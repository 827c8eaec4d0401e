// The pipeline's preparation stages (checks, vanilla files, server information, Mod Organizer 2,
// forced defaults, manifest and plan, plan lists, Creation Club files, masters, client version,
// client settings, strays, the no-mods ending and the forced cache clear).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "install/pipeline_run.hpp"

namespace tolvane {

inline constexpr const char* CLIENT_SCRIPT_PATH = "Platform/Plugins/tarvo5-client.js";

// The number of vanilla files repaired in the copy from the player's folder, or the error text.
Result<std::uint64_t> repair_vanilla_files(const fs::path& source, const fs::path& copy);
bool is_master_missing(const fs::path& game, const std::string& name);
std::vector<std::string> missing_required_masters(const fs::path& game);
std::size_t count_client_mods(const std::vector<PlanMod>& mods);
std::string join_warnings_text(const std::vector<std::string>& texts);
// The texts with extra appended, joined with " | "; null when there are none.
nlohmann::json join_warnings(std::vector<std::string> texts, const std::optional<std::string>& extra);
nlohmann::json install_result(bool up_to_date, std::size_t mods_total, nlohmann::json warning);

StageEnd stage_checks(PipelineRun& run);
StageEnd stage_vanilla_files(PipelineRun& run);
void stage_server_info(PipelineRun& run);
StageEnd stage_mo2(PipelineRun& run);
void stage_forced_defaults(PipelineRun& run);
StageEnd stage_manifest_plan(PipelineRun& run);
StageEnd stage_plan_lists(PipelineRun& run);
StageEnd stage_creations(PipelineRun& run);
StageEnd stage_masters(PipelineRun& run);
void stage_client_version(PipelineRun& run);
StageEnd stage_client_settings(PipelineRun& run);
void stage_strays_and_root(PipelineRun& run);
StageEnd stage_no_mods(PipelineRun& run);
void stage_clear_caches(PipelineRun& run);

}  // namespace tolvane
