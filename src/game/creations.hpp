// Creation Club files: makes a game folder hold exactly the Creation Club files that the server
// lists, taking each from the player's own Skyrim install (or a folder where another tool set it
// aside) in a version the server accepts. A marker records what was accepted, so unchanged files
// are not hashed again.
#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/install_plan.hpp"
#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

inline constexpr std::string_view CREATIONS_MARKER = "creations-complete.json";
inline constexpr std::string_view CC_QUARANTINE_DIR = "disabled CC mods";

struct AcceptedCopy {
  std::uint64_t size = 0;
  std::string sha256;
};

struct CreationFile {
  std::string name;           // file name, looked for in the search folders; "" when absent
  bool name_is_text = false;  // the manifest gave a text name
  std::string title;          // the Creation's title, the name when absent
  std::string to;             // target, relative to the game folder
  bool archive = false;       // kind "archive": a differing copy may be used or kept
  std::vector<AcceptedCopy> accept;
};

// The plan's `creations` object as this code reads it.
struct CreationsSpec {
  nlohmann::json hash;                             // identifies the server's list (null when absent)
  std::optional<std::vector<CreationFile>> files;  // nothing when `files` is not an array
  std::vector<std::string> search_dirs;
};
CreationsSpec creations_spec_from(const nlohmann::json& creations);

// The search folders: the checked searchDirs below the source folder, then folders named like
// "disabled" or "kzl" (and their subfolders) in the source folder and its Data folder; existing
// folders only, each once.
std::vector<fs::path> collect_cc_search_dirs(const fs::path& source,
                                             const std::vector<std::string>& search_dirs);

bool entry_matches_size_sha(std::uint64_t size, std::string_view sha256, const AcceptedCopy& accepted);

// The `name`s of the files that have one, in order, as the plan writes them.
std::vector<std::string> creation_names(const CreationsSpec& cc_spec);

// A file time as the marker writes it: "SystemTime { intervals: N }", N the 100-ns intervals
// since 1601-01-01.
std::string mtime_text(fs::file_time_type time);

// The folder unused Creation Club files are set aside in, made below game_dir where missing.
// Nothing, and a line in the log, when an entry on the way is a link or no folder: a file moved
// through a link would leave the game folder, where no later sync looks for it.
std::optional<fs::path> cc_quarantine_folder(const fs::path& game_dir);

// Provides the plan's Creation Club files in game_dir. Ok with an optional warning text, or the
// error that ends the install. Blocking: run it from a task.
Result<std::optional<std::string>> sync_creations(const fs::path& game_dir, const InstallPlan& plan);

}  // namespace tolvane
