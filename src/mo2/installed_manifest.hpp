// The installed-mods manifest that direct mode keeps in the game folder, and the mod folder checks
// (which files count, sizes, differences from the server's list, recorded digests).
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/install_plan.hpp"
#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

inline constexpr const char* INSTALLED_MANIFEST_FILE = "tolvane-installed.json";

nlohmann::json read_installed_manifest(const fs::path& game_dir);  // {"mods": {}} on any problem
// The manifest for a step that writes it back: {"mods": {}} when there is none or it was read whole
// and cannot be used, and a failure (the message says to try again) when it could not be read just
// now, so that no step writes over, or drops, entries it never saw.
Result<nlohmann::json> load_installed_manifest(const fs::path& game_dir);
// temp + rename; refused, with nothing written, while the file there cannot be read just now, and a
// file there that was read whole and cannot be used is first kept under a name of its own
// ("tolvane-installed.json.unreadable", "….unreadable-2", …).
Status write_installed_manifest(const fs::path& game_dir, const nlohmann::json& manifest);

bool is_ignored_mod_file(const std::string& rel);
bool is_editable_mod_file(const std::string& rel);
bool is_checked_mod_file(const std::string& rel);
bool is_hash_checked_extension(const std::string& rel);

std::size_t dedupe_mod_file_targets(std::vector<PlanMod>& mods);
std::vector<std::string> list_checked_mod_files(const fs::path& folder);
nlohmann::json editable_hash_map(const std::vector<PlanFile>& files);
std::map<std::string, std::string> expected_binary_hashes(const std::vector<PlanFile>& files);
std::optional<std::uint64_t> mod_folder_size(const std::string& mod_name);
std::string verify_mod_files(const std::string& mod_name, const std::vector<PlanFile>& files);
// The editable files' digests a mod's brisgardEditable value records (path -> digest), from the
// bytes after its `=`: the JSON as written, or the form Qt leaves after Mod Organizer 2 saved the
// raw JSON of an earlier build; null when it is neither.
nlohmann::json editable_map_of_meta(std::string_view raw);
std::string editable_file_hash(const fs::path& game_dir, bool direct, const std::string& mod_name,
                               const std::string& rel);

}  // namespace tolvane
