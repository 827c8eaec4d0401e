// The state one install run lends to the mod installer, the root-file placement and the staging
// helpers: the mods still to install, the failures, the archives at hand and their staging folders.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/install_plan.hpp"

namespace tolvane {

struct InstallContext {
  std::vector<PlanMod> pending;                          // still to install, in plan order
  std::vector<std::string> failures;                     // one "{name} ({error})" per failed item
  std::map<std::string, std::filesystem::path> located;  // archive id -> downloaded archive file
  // archive id -> digest (lower case) of an archive whose file was found in the downloads folder
  // rather than fetched: the player may change such a file, so it is checked again when extracted
  std::map<std::string, std::string> found;
  std::map<std::string, std::filesystem::path> extracted;  // archive id -> staging folder
  std::map<std::string, std::int64_t> remaining_uses;      // archive id -> users left
  std::uint64_t index = 0;                               // mods started so far in this run
  std::uint64_t total = 0;                               // mods the run means to install
  // Mod folders (lower case; display names in direct mode) taken in this run, so two mods whose
  // names come out alike each fail instead of one replacing the other.
  std::map<std::string, std::string> claimed_folders;
  // What the player must hear at the end of the run even when it succeeds (a folder of theirs
  // moved aside), in the order it happened.
  std::vector<std::string> warnings;
};

}  // namespace tolvane
