// The install plan built from the server's manifest: each file to place with the archive it comes
// from, each archive once with its source, the game-root files and their hash, the profile lists.
// Pure: reading the manifest never fails; what cannot be used is left out or null.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/install_plan.hpp"
#include "core/result.hpp"
#include "mo2/download_wait.hpp"

namespace tolvane {

InstallPlan build_install_plan(const nlohmann::json& manifest);
// The same plan, taking the manifest's texts instead of copying them and freeing each mod's part
// of the document once its record is built, so the document and the plan are never both whole.
InstallPlan build_install_plan(nlohmann::json&& manifest);
// The same plan read straight from the manifest's text, each file entry taken as it is parsed: the
// document is never whole beside the plan. Refused as parse_json_bounded refuses a document;
// `rest`, when given, gets the document's other values the launcher reads ("gameExes" and those
// the plan holds).
Result<InstallPlan> read_install_plan(std::string_view text, nlohmann::json* rest = nullptr);
PlanMod plan_mod_record(const nlohmann::json& mod, nlohmann::json& archives);
std::vector<PlanFile> parse_source_specs(const nlohmann::json& entries, const nlohmann::json& default_mod_id,
                                         nlohmann::json& archives);
// The mod with its files, taken out of `mod`, which keeps its own values (name, ids, version,
// hash, size) but no files: how a stage takes a large plan's file lists without copying them.
PlanMod take_mod_files(PlanMod& mod);
std::string join_spec_path(const std::string& folder, const std::string& file);
std::vector<std::string> manifest_text_lines(const nlohmann::json& value);
std::vector<std::string> order_from_modlist(const std::vector<std::string>& lines);
std::string root_hash_line(const PlanFile& file);
std::string plan_root_hash(const std::vector<PlanFile>& root);

std::string download_name_pattern(std::int64_t mod_id, const std::string& name);
WantedDownload wanted_download_record(const nlohmann::json& archive);

// The plan's record of an archive id, or nothing. One pass over the list: for one look-up.
const nlohmann::json* find_archive(const nlohmann::json& archives, const std::string& id);

// The archive records by id (the first record of an id, as acquisition takes it), for the many
// look-ups of a large plan. Points into the list, which must outlive it unchanged.
class ArchiveIndex {
 public:
  explicit ArchiveIndex(const nlohmann::json& archives);
  const nlohmann::json* find(const std::string& id) const;

 private:
  std::unordered_map<std::string, const nlohmann::json*> by_id_;
};

// Why a mod cannot be installed, or nothing: a mod name that is no folder name, a target or
// archive path that would leave its root, an archive whose id or file name is not one plain
// component, an archive id that no record declares (nothing could ever fetch it). Checked before
// anything is fetched or written, so such an entry fails its mod and the others go on.
std::optional<std::string> plan_mod_problem(const PlanMod& mod, const ArchiveIndex& archives, bool direct);
// The same for the game-root files.
std::optional<std::string> plan_files_problem(const std::vector<PlanFile>& files, const ArchiveIndex& archives);

// A signed 64-bit integer from JSON, or nothing (non-integral and out-of-range numbers too).
std::optional<std::int64_t> json_int64(const nlohmann::json& value);
// A non-negative integer from JSON, or nothing.
std::optional<std::uint64_t> json_uint64(const nlohmann::json& value);
std::string json_text(const nlohmann::json& obj, const char* key);  // "" unless a string

}  // namespace tolvane
