// The install plan built from the server's manifest: each file to place with the archive it comes
// from, each archive once with its source, the game-root files and their hash, the profile lists.
// Pure: reading the manifest never fails; what cannot be used is left out or null.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/install_plan.hpp"
#include "mo2/download_wait.hpp"

namespace tolvane {

InstallPlan build_install_plan(const nlohmann::json& manifest);
PlanMod plan_mod_record(const nlohmann::json& mod, nlohmann::json& archives);
std::vector<PlanFile> parse_source_specs(const nlohmann::json& entries, const nlohmann::json& default_mod_id,
                                         nlohmann::json& archives);
std::string join_spec_path(const std::string& folder, const std::string& file);
std::vector<std::string> manifest_text_lines(const nlohmann::json& value);
std::vector<std::string> order_from_modlist(const std::vector<std::string>& lines);
std::string root_hash_line(const PlanFile& file);
std::string plan_root_hash(const std::vector<PlanFile>& root);

std::string download_name_pattern(std::int64_t mod_id, const std::string& name);
WantedDownload wanted_download_record(const nlohmann::json& archive);

// The plan's record of an archive id, or nothing.
const nlohmann::json* find_archive(const nlohmann::json& archives, const std::string& id);

// Why a mod cannot be installed safely, or nothing: a mod name that is no folder name, a target
// or archive path that would leave its root, an archive whose id or file name is not one plain
// component. Checked before anything is fetched or written, so a hostile entry fails its mod.
std::optional<std::string> plan_mod_problem(const PlanMod& mod, const nlohmann::json& archives, bool direct);
// The same for the game-root files.
std::optional<std::string> plan_files_problem(const std::vector<PlanFile>& files, const nlohmann::json& archives);

// A signed 64-bit integer from JSON, or nothing (non-integral and out-of-range numbers too).
std::optional<std::int64_t> json_int64(const nlohmann::json& value);
// A non-negative integer from JSON, or nothing.
std::optional<std::uint64_t> json_uint64(const nlohmann::json& value);
std::string json_text(const nlohmann::json& obj, const char* key);  // "" unless a string

}  // namespace tolvane
