// The working record of one install run: what the stages of the install pipeline read and fill,
// in stage order. It lives for one run only; everything that outlives the run is on disk or in
// the settings store. Each stage is a function over this record, so each can be driven alone.
#pragma once
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/install_plan.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Whether the game-root files and SKSE must be installed again, and why (logged as one line).
struct RootCheck {
  bool skse = false;           // skse64_loader.exe is present in the game folder
  bool hash_changed = false;   // installedRootHash differs from the plan's rootHash
  bool files_missing = false;  // a root file of the plan is missing
  bool modified = false;       // a hash-checked root file or an SKSE binary differs
  bool force = false;
  bool needs_root = false;
};

struct PipelineRun {
  // input
  bool force = false;
  // stage 0: checks
  bool direct = false;  // Mod Organizer 2 off: mods go straight into the game's Data folder
  fs::path game;        // the game folder in use, read once at the start of the run
  ServerEntry server;   // the active server entry
  // stage 1: vanilla files
  std::optional<std::string> masters_warning;
  std::optional<std::string> copy_warning;  // what of the copy was moved aside, joined into `warnings` at stage 8
  // stage 2: server information
  std::optional<nlohmann::json> server_info;
  std::optional<std::vector<std::string>> load_order;
  // stage 5: the plan built from the manifest (the manifest itself is not kept)
  InstallPlan plan;
  // stage 6: the plan's lists, taken from it (direct mode drops file targets claimed twice); from
  // here on the plan's mods keep their values but no files, and the plan's archives are empty.
  // Stage 13 takes the files of the mods to install; stage 18 takes the archive list.
  std::vector<PlanMod> mods;
  nlohmann::json archives = nlohmann::json::array();  // ArchiveRecord objects
  // stage 7: the Creation Club step's warning, joined into `warnings` at stage 8
  std::optional<std::string> creations_warning;
  // stage 8: non-fatal messages, in order
  std::vector<std::string> warnings;
  // stage 9: the server's client-files version, and whether it equals filesVersion before the run
  std::optional<std::string> client_version;
  bool client_up_to_date = false;
  // stage 11
  std::vector<PlanFile> root;
  // stage 13: the mods to (re)install, in plan order, their files taken from `mods`; the partial
  // update sets their `keep`s; the install pass takes them over (empty from then on)
  std::vector<PlanMod> to_install;
  // stage 14
  RootCheck root_check;
  // stage 16: archive ids (json_to_string of the ids) that must be present as files
  std::set<std::string> needed_archives;
  // stage 18, filled by archive acquisition: archive id -> file, and the ArchiveRecords the
  // player must download by hand, in plan order
  std::map<std::string, fs::path> located;
  std::vector<nlohmann::json> manual;
  // archive id -> digest of each archive found in the downloads folder rather than fetched
  std::map<std::string, std::string> found;
  // stage 18: files of the player's that a download moved aside from an archive's name, told
  // however the run ends (the install pass takes them over with its own notices)
  std::vector<std::string> notices;
  // items refused before anything was fetched (unsafe names or paths), one "{name} ({error})"
  // each; they fail the run together with the install pass's failures
  std::vector<std::string> failures;
  bool root_refused = false;  // the root files were refused: they are not placed this run
};

// How a stage ends the run: nothing to go on, or the run's result or error text.
using PipelineOutcome = Expected<nlohmann::json, Error>;
using StageEnd = std::optional<PipelineOutcome>;

}  // namespace tolvane
