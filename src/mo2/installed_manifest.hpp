// The installed-mods manifest that direct mode keeps in the game folder, and the mod folder checks
// (which files count, sizes, differences from the server's list, recorded digests).
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/install_plan.hpp"
#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

inline constexpr const char* INSTALLED_MANIFEST_FILE = "tolvane-installed.json";

nlohmann::json read_installed_manifest(const fs::path& game_dir);  // {"mods": {}} on any problem
Status write_installed_manifest(const fs::path& game_dir, const nlohmann::json& manifest);  // temp + rename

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
std::string editable_file_hash(const fs::path& game_dir, bool direct, const std::string& mod_name,
                               const std::string& rel);

}  // namespace tolvane
