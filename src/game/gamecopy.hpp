// The isolated game copy's shared pieces: which files make up a vanilla copy (the copy plan),
// whether a finished copy exists, the folder-overlap test that keeps the copy out of the player's
// own game folder, and the status the page asks for.
#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Candidate files of the game folder's root, in plan order.
inline constexpr std::array<std::string_view, 14> VANILLA_ROOT_FILES = {"SkyrimSE.exe",
                                                                        "SkyrimSELauncher.exe",
                                                                        "bink2w64.dll",
                                                                        "ControlMap_Custom.txt",
                                                                        "steam_api64.dll",
                                                                        "Galaxy64.dll",
                                                                        "goggame-1711230643.hashdb",
                                                                        "goggame-1711230643.info",
                                                                        "High.ini",
                                                                        "Medium.ini",
                                                                        "Low.ini",
                                                                        "Ultra.ini",
                                                                        "Skyrim_Default.ini",
                                                                        "Skyrim/SkyrimPrefs.ini"};

// The six vanilla masters, lower case.
inline constexpr std::array<std::string_view, 6> REQUIRED_MASTERS = {
    "skyrim.esm", "update.esm", "dawnguard.esm", "hearthfires.esm", "dragonborn.esm", "_resourcepack.esl"};

inline constexpr std::string_view VANILLA_COPY_MARKER = "vanilla-copy-complete.json";

// The relative paths ("/"-separated, names as on disk) of the vanilla files of a game folder.
// Never fails: missing or unreadable folders contribute nothing.
std::vector<std::string> vanilla_copy_plan(const fs::path& game_dir);

// Whether something exists at the "/"-separated relative path; names are matched without regard
// to case, as the game's own file system does.
bool plan_file_exists(const fs::path& game_dir, std::string_view relative);

// The name without the part from its last '.' on.
std::string master_stem(std::string_view name);

// The comparison form of a folder: resolved (or normalised, when it does not exist yet),
// lower-cased, ending in one separator.
std::string path_key(const fs::path& dir);
// True when one folder is the other or lies inside it.
bool paths_overlap(const fs::path& a, const fs::path& b);

// The existing entry of dir named name without regard to case (an exact match wins), else
// dir/name: game files keep Windows' case-insensitive names.
fs::path game_entry(const fs::path& dir, std::string_view name);

// Two spellings of one folder, compared component by component after normalisation.
bool same_folder(const fs::path& a, const fs::path& b);

bool vanilla_copy_complete(const fs::path& copy_dir);

// Copies one file of the copy plan from the player's game folder into the copy. The player's side
// is read through links (big files often live on another drive), so the copy holds the content,
// never a link; on the copy's side nothing is written through a link. The file is on the disk
// when this returns.
Status copy_vanilla_file(const fs::path& source, const fs::path& copy, std::string_view relative);

// The plan entry that failed and why.
struct CopyFailure {
  std::string file;
  std::string error;
};

// Removes the copy's marker and its SkyrimSE.exe, which make it count as made and as there,
// marker first. Fails with the entry that stays (the executable is held while the copy's game
// runs or a scanner reads it): nothing may then be written, or a copy cut short would count.
Expected<void, CopyFailure> take_copy_down(const fs::path& copy);

// Copies every entry of files (a copy plan) from source into copy as copy_vanilla_file does,
// calling copied(i) after entry i, but writes each file where it stands and puts the whole copy
// on the disk in one flush pass at the end, not file by file (each file is flushed once more
// after it, so that a write error another program's sync saw first still fails the copy). Until
// then nothing may take the copy for made: the marker and the copy's SkyrimSE.exe (whose presence
// makes the copy count as there) are removed first (take_copy_down; nothing is written when that
// fails), and the executable taken from the plan waits under its temporary name until every other
// file is on the disk. A run cut short thus leaves a copy that counts as missing and is made
// again. The caller writes the marker afterwards.
Expected<void, CopyFailure> copy_vanilla_files(const fs::path& source, const fs::path& copy,
                                               const std::vector<std::string>& files,
                                               const std::function<void(std::size_t)>& copied);

// A copy made again while a whole one stands is made beside it, under the copy's name with
// COPY_BUILT_SUFFIX, and takes its place only once whole; the old copy waits under
// COPY_ASIDE_SUFFIX for that moment. Both folders carry COPY_WORK_MARK while they have those
// names: only a folder with it is ever removed or put back as a leftover.
inline constexpr std::string_view COPY_BUILT_SUFFIX = ".tolvane-new";
inline constexpr std::string_view COPY_ASIDE_SUFFIX = ".tolvane-old";
inline constexpr std::string_view COPY_WORK_MARK = "tolvane-copy-work.txt";

// What a re-copy cut short (killed, power lost) left beside copy: with the copy gone, the old copy
// set aside takes its place again; then a marked folder left under either name is removed. A
// removal cut short leaves the mark to the last, for a later run.
void settle_copy_leftovers(const fs::path& copy);

// Makes the copy again beside the whole one at copy: every file of the old copy that the plan does
// not bring and dropped(relative path) does not refuse comes along (the script extender, the
// client's files, the key maps), then the plan's files from source as copy_vanilla_files copies
// them, calling copied(i); finish(new folder) writes what marks it made. Only then does the new copy
// take the old one's place, and the old one goes. Anything failing before that (a file that cannot
// be read, a full disk, the old copy held so that it cannot be moved) leaves the old copy as it
// was and the new one removed. The failure, finished, names the file, or the copy for the swap.
Status recopy_beside(const fs::path& source, const fs::path& copy,
                     const std::vector<std::string>& files,
                     const std::function<bool(const std::string&)>& dropped,
                     const std::function<void(std::size_t)>& copied,
                     const std::function<Status(const fs::path&)>& finish);

// The answer of game_isolated_status: base, dir, enabled, ready.
nlohmann::json isolated_status();

}  // namespace tolvane
