// Master cleaning: seven Skyrim Special Edition masters are replaced by their cleaned versions,
// made from the player's own files with xdelta3 patches. Which patch applies is decided by the
// master's size alone. The sizes and patch names are fixed here; the digests of the patches and
// of the masters they produce ship beside the patches (cleaned-masters/patches.json), and a patch
// without a known digest is never applied.
#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

namespace fs = std::filesystem;

struct MasterPatchRow {
  std::string store;         // "GOG", "Steam" or "Shared": shown to the player, never compared
  std::string patch;         // file name of the patch, also the last part of its download URL
  std::string patch_sha256;  // lower-case hex; "" when unknown, and then the patch is never applied
  std::uint64_t size_before = 0;
  std::uint64_t size_after = 0;
  std::optional<std::string> sha256_after;  // lower-case hex of the cleaned master, when known
};

struct MasterPatch {
  std::string name;  // file name in Data
  std::vector<MasterPatchRow> rows;
};

using MasterPatchTable = std::vector<MasterPatch>;

inline constexpr std::string_view CLEANED_MASTERS_DIR = "cleaned-masters";
inline constexpr std::string_view PATCH_DIGESTS_FILE = "patches.json";
inline constexpr std::string_view MASTER_BACKUPS_DIR = "Original ESMs backups";

// The table with the digests of a patches.json document filled in ({"patches": {name: {"sha256",
// "sha256After"}}}); values that are not 64 hex digits count as unknown.
MasterPatchTable master_patch_table_with(const nlohmann::json& digests);
// The same, read from a file; a missing or unreadable file leaves every digest unknown.
MasterPatchTable load_master_patch_table(const fs::path& digests_file);
// The folder of the shipped patches and their digests: $TOLVANE_MASTER_PATCHES when set (the
// demo world and tests), else resources_dir()/cleaned-masters.
fs::path shipped_patches_dir();
// The table with the shipped digests (shipped_patches_dir()/patches.json).
MasterPatchTable master_patch_table();

// The row whose cleaned size equals size, of the master named name (ASCII case ignored).
std::optional<MasterPatchRow> find_cleaned_master(const MasterPatchTable& table, std::string_view name,
                                                  std::uint64_t size);
std::optional<MasterPatchRow> find_cleaned_master(std::string_view name, std::uint64_t size);

struct CleanMastersResult {
  std::uint64_t cleaned = 0;           // masters patched by this run
  std::optional<std::string> warning;  // never set together with error
  std::optional<std::string> error;    // strict mode: the first failure
};

// Where cleaning finds its table, the shipped patches and the tool.
struct MasterCleaningSetup {
  MasterPatchTable table;
  fs::path shipped_dir;            // the shipped patches
  std::optional<fs::path> xdelta;  // nothing when the tool is missing
};
MasterCleaningSetup default_master_cleaning_setup();

// Cleans the masters of game_dir's Data folder. force restores each master from the player's own
// game folder first (only when game_dir is the isolated copy); strict stops at the first failure.
// Blocking: run it from a task.
CleanMastersResult clean_masters(const fs::path& game_dir, bool force, bool strict);
CleanMastersResult clean_masters(const fs::path& game_dir, bool force, bool strict,
                                 const MasterCleaningSetup& setup);

}  // namespace tolvane
