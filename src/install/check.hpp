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
#include "platform/program_folder.hpp"

namespace tolvane {

// Paths below a root for reading the player's files: the relative text must be a plain relative
// path, and no folder on the way below the root may be a link, nor (where the tree is judged
// whole) another account's or one other accounts may write in: that account could swap the file
// after its check, or put a plugin or library of its own beside it. Each folder is looked at once.
// The final entry is looked at with lstat by callers.
class SafeTree {
 public:
  // A folder on the way that failed, as the refusal names it.
  struct Refused {
    std::string rel;  // "Data/SKSE/"
    platform::JudgedEntry judged;
  };
  // whole: folders judged by owner and writers too (the trees of the game folder direct mode
  // installs into: game_folder_tree); otherwise, or with the bench's switch off, for links only
  // (a mod folder, whose entries the walk that checks it judges).
  explicit SafeTree(fs::path root, bool whole = false);
  std::optional<fs::path> path(std::string_view relative);
  // Every folder from the first below the root to relative itself (a folder) passes.
  bool folder(std::string_view relative);
  const fs::path& root() const { return root_; }
  // Judged by owner and writers (the bench's switch on), not for links only.
  bool whole() const;
  // The folders refused for their owner or writers so far (never links), in the order met.
  const std::vector<Refused>& refused() const { return refused_; }

 private:
  bool pass(const std::string& prefix, const fs::path& folder);
  fs::path root_;
  bool whole_ = true;
  std::unordered_map<std::string, bool> folders_;  // relative folder -> passes
  std::vector<Refused> refused_;
};

// A tree root in the game folder game that direct mode installs into (the game folder itself or
// its Data): judged whole when the game folder itself is the player's alone. A game folder the
// player keeps open to others (a Windows drive mounted with every entry the player's and 0777, a
// Steam folder the Users group may change) or another account's (one the player chose) is taken as
// it stands by the install's checks, and a folder below it would guard nothing its top does not
// already give away: its folders are then checked for links only.
SafeTree game_folder_tree(const fs::path& game, const fs::path& root);

// The folders of the game folder that these mods (direct mode's, into Data) and root files go
// through, Data itself, and the folders the install's and the launch's own steps write into (the
// key map, the client's settings and play token, the script extender's scripts), judged before
// anything is written there. The refusal names the folders another account owns or others may
// write in and the step that closes them; nothing there is moved, since those folders hold the
// player's own files. Passes at once with the bench's switch off.
Status check_game_folders(const fs::path& game, const std::vector<PlanMod>& mods,
                          const std::vector<PlanFile>& root);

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
// The game folder's root files and loader: what must be installed again (run.root_check); the run
// ends when one of them is another account's and cannot be moved aside.
StageEnd stage_root_check(PipelineRun& run);
// check_game_folders over the plan's lists (direct mode's mods, the root files; the fixed folders
// alone while there is no plan yet), before the first step that writes into the game folder.
StageEnd stage_game_folders(PipelineRun& run);
StageEnd stage_up_to_date(PipelineRun& run);

}  // namespace tolvane
