// The folders the launcher starts programs from: the base folder (Mod Organizer 2 and its Nexus
// link handler) and the isolated game copy (the script extender's loader). A program there runs
// as the player, so each must be one the system can start a program from, and one no other
// account may change, before anything is installed into it or started from it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/program_folder.hpp"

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

// The entries below a program folder that are not the player's alone, as a refusal names them:
// the first few, and how many in all.
class NamedEntries {
 public:
  void add(std::string shown);
  bool empty() const { return count_ == 0; }
  std::size_t count() const { return count_; }
  // "“a”, “b”, “c” and 4 more"
  std::string text() const;

 private:
  std::vector<std::string> first_;
  std::size_t count_ = 0;
};

// Where the launcher puts what another account owns or may change below the base folder or the
// copy, before it installs the verified files in its place: one folder in the base folder, so
// nothing is lost and the player can look at it.
fs::path moved_aside_dir();
// Moves entry (a file or a whole folder, as it is) into moved_aside_dir() under a free name; the
// name it got, relative to the base folder. A failure is the whole refusal, naming the entry and
// the step that works: on Linux a folder the player may not write in (another account's) cannot
// leave its folder for another, since its ".." changes with it.
Result<std::string> move_aside(const fs::path& entry);
// The words for an entry judged not the player's alone, for the log: "owned by alex", "open to
// others", "a link".
std::string hold_text(const platform::JudgedEntry& entry);

// The programs the launch starts from the copy (the script extender's loader and the game's own),
// judged as files right before the start: each is a file (no link), the player's, and no other
// account may change it. A missing program passes: the launch names what is missing itself.
Status check_copy_programs(const fs::path& game);

}  // namespace tolvane
