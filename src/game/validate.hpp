// Game folder validation: the store edition judged from file names, the executable's file version
// read from its PE version resource, and the accepted executable digests.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

namespace fs = std::filesystem;

// "Steam", "GOG", "Epic Games", "Game Pass" or "Unknown"; only Steam and GOG are accepted.
using GameEdition = std::string;

GameEdition detect_edition(const fs::path& dir);

// The file version of a PE image ("1.6.1170.0"), or nothing when it cannot be read.
std::optional<std::string> read_exe_file_version(const fs::path& exe);

// Nothing for an accepted folder, else one finished message.
std::optional<std::string> validate_game_dir(const std::string& dir);

// The built-in digests, used until the server's manifest names its own.
const std::vector<std::string>& builtin_exe_digests();

// ACCEPTED_EXE_DIGESTS: replaced whole (lower-cased) from the manifest's gameExes; once set, only
// this list counts, also when empty.
void set_accepted_exe_digests(std::vector<std::string> digests);
std::vector<std::string> accepted_exe_digests();

// Tests: unset the accepted list, empty the digest cache, and count the hashing runs.
void accepted_exe_digests_reset_for_tests();
void exe_digest_cache_reset_for_tests();
std::size_t exe_digest_hash_count();

}  // namespace tolvane
