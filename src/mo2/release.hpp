// The pinned portable Mod Organizer 2: its release archive downloaded and verified against the
// digest in force, extracted into the base folder, and the integrity stamp that notices a changed
// or damaged installation so the next start repairs it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

inline constexpr const char* MO2_VERSION = "2.5.2";
inline constexpr const char* MO2_RELEASE_URL =
    "https://github.com/ModOrganizer2/modorganizer/releases/download/v2.5.2/Mod.Organizer-2.5.2.7z";
inline constexpr const char* MO2_RELEASE_SHA256 = "e6376efd87fd5ddd95aee959405e8f067afa526ea6c2c0c5aa03c5108bf4a815";
inline constexpr std::uint64_t MO2_RELEASE_SIZE = 149660212;
// A release host that sends more than this is refused before it fills the disk.
inline constexpr std::uint64_t MO2_RELEASE_CAP = 4 * MO2_RELEASE_SIZE;
inline constexpr const char* MO2_STAMP_FILE = ".mo2-integrity.json";
extern const char* const MO2_DATA_DIRS[10];

using MessageFn = std::function<void(const std::string& text)>;

std::string mo2_release_url();     // $TOLVANE_MO2_URL, else MO2_RELEASE_URL
std::string mo2_release_sha256();  // $TOLVANE_MO2_SHA256, else MO2_RELEASE_SHA256 (lower case)

fs::path mo2_exe_path();
bool mo2_exe_exists();
bool is_mo2_data_dir(const std::string& lower_name);

// Installs or repairs Mod Organizer 2 in the base folder, which must be the player's
// (check_program_folder) before anything is put there.
Status ensure_mo2(const MessageFn& progress);
// Before a program of Mod Organizer 2 is started or registered: the base folder is the player's,
// its programs and libraries are the ones the record names by digest, and nothing in Mod
// Organizer 2's own part of it is another account's or open to one, or a link. What the player
// added there is theirs. A mismatch is not repaired here: the failure says how.
Status check_mo2_programs();
Result<fs::path> download_mo2(const MessageFn& progress);
Status extract_mo2(const fs::path& archive, const MessageFn& progress);

// Records Mod Organizer 2's programs and libraries below from (the checked release, unpacked) by
// name and SHA-256, for the programs in the base folder.
Status write_mo2_record(const fs::path& from);
// The record of what the base folder holds now (an earlier version's stamp that still matches).
void write_mo2_stamp();
// Writes a stamp that can never match, so an extraction that does not finish is repaired later.
void write_mo2_pending_stamp();
std::optional<nlohmann::json> read_mo2_stamp();
std::pair<std::uint64_t, std::uint64_t> measure_mo2_binaries();  // (total size, count)

}  // namespace tolvane
