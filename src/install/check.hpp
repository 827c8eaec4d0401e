// Installed-state check, root check and the up-to-date ending: which mods must be installed
// again, and whether the game-root files and SKSE must be redone. Cheap tests first (marker,
// sizes), digests only for executables, libraries, plugins and scripts, through the hash cache
// so that an unchanged install costs little more than stating its files.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "install/pipeline_run.hpp"

namespace tolvane {

// Paths below a root for reading the player's files: the relative text must be a plain relative
// path, and no folder on the way below the root may be a link (checked once per folder), so a
// read never follows a link out of the root. The final entry is looked at with lstat by callers.
class SafeTree {
 public:
  explicit SafeTree(fs::path root) : root_(std::move(root)) {}
  std::optional<fs::path> path(std::string_view relative);
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  std::unordered_map<std::string, bool> folders_;  // relative folder -> no link there
};

// The size of a regular file (not a link), or nothing.
std::optional<std::uint64_t> regular_file_size(const fs::path& path);

std::uint64_t sum_checked_file_sizes(const std::vector<PlanFile>& files);
bool all_sizes_known(const std::vector<PlanFile>& files);
std::optional<std::string> missing_editable_file(const std::vector<PlanFile>& files, const fs::path& folder);

// The reason a mod must be installed again, or nothing when it is up to date. installed is the
// direct mode's installed-mods manifest, read once per run.
std::optional<std::string> check_installed_mod(const PipelineRun& run, const PlanMod& mod,
                                               const nlohmann::json& installed);

// Judges, in the same walk, whose every entry of the trees the install writes into is: what another
// account owns or may change there is moved aside and installed again; a folder of the player's
// that others may write in ends the run with the step that closes it.
StageEnd stage_installed_state(PipelineRun& run);
// Judges every entry of the isolated game copy, in one walk, before its files are checked: what
// another account owns or may change there (a plugin, a folder of its own, a file of the player's
// left open) is moved aside whole, for the steps after to put the game's and the launcher's own
// files back; a folder of the player's that others may write in is refused with the step that
// closes it. The warning naming what was moved, when anything was.
Result<std::optional<std::string>> judge_game_copy(const fs::path& copy);
// Off only to weigh what the judgement costs in the up-to-date check (the bench).
void set_entry_judgement_for_bench(bool on);
void stage_root_check(PipelineRun& run);
StageEnd stage_up_to_date(PipelineRun& run);

}  // namespace tolvane
