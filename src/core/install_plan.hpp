// The install plan: what the installer built from the server's manifest (mods and the archives
// that hold their files, the game-root files, the Mod Organizer 2 order and plugins, the Creation
// Club list, the profile INI texts). A plain record, so game and instance code can read it
// without depending on the installer; to_json/from_json give its JSON form with sorted keys.
#pragma once
#include "platform/files.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// One file to place: `to` is relative to its destination root ("/"-separated as the manifest
// wrote it; placement joins it through join_checked).
struct PlanFile {
  std::string to;
  std::string archive;    // the id of the ArchiveRecord that holds the file
  std::string from;       // the path inside the extracted archive, "/"-separated
  nlohmann::json sha256;  // as the manifest gave it (null when absent)
  nlohmann::json size;    // as the manifest gave it (null when absent)
  // Set only by the partial update, never read from JSON: the file on disk that already equals
  // the server copy, so placement links (or copies) it instead of extracting it again.
  std::optional<std::filesystem::path> keep;
};

struct PlanMod {
  nlohmann::json name;  // the manifest's values unchanged, null when absent
  nlohmann::json mod_id;
  nlohmann::json version;
  nlohmann::json hash;
  nlohmann::json size;
  std::vector<PlanFile> files;
};

struct InstallPlan {
  nlohmann::json version;  // null when the manifest has none
  nlohmann::json build;
  std::vector<PlanMod> mods;
  nlohmann::json archives = nlohmann::json::array();  // ArchiveRecord objects: id, name, hash, size, source
  std::vector<PlanFile> root;                         // files of the game folder itself
  std::string root_hash;
  std::vector<std::string> order;    // Mod Organizer 2 mod order, separators included
  std::vector<std::string> plugins;  // plugin lines as the manifest wrote them
  nlohmann::json creations;          // the manifest's Creation Club object, unchanged (null when absent)
  nlohmann::json settings;           // profile settings.ini text
  nlohmann::json initweaks;          // profile initweaks.ini text
};

namespace install_plan_detail {
inline std::string text_or_empty(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string{};
}
inline nlohmann::json value_or_null(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() ? *it : nlohmann::json();
}
inline std::vector<std::string> strings_of(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& e : value)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}
}  // namespace install_plan_detail

inline void to_json(nlohmann::json& j, const PlanFile& f) {
  j = nlohmann::json{
      {"to", f.to}, {"archive", f.archive}, {"from", f.from}, {"sha256", f.sha256}, {"size", f.size}};
  if (f.keep) {
    j["keep"] = platform::utf8_of(*f.keep);
  }
}
inline void from_json(const nlohmann::json& j, PlanFile& f) {
  using namespace install_plan_detail;
  f.to = text_or_empty(j, "to");
  f.archive = text_or_empty(j, "archive");
  f.from = text_or_empty(j, "from");
  f.sha256 = value_or_null(j, "sha256");
  f.size = value_or_null(j, "size");
  f.keep.reset();
}

inline void to_json(nlohmann::json& j, const PlanMod& m) {
  j = nlohmann::json{{"name", m.name}, {"modId", m.mod_id}, {"version", m.version},
                     {"hash", m.hash}, {"size", m.size},    {"files", m.files}};
}
inline void from_json(const nlohmann::json& j, PlanMod& m) {
  using namespace install_plan_detail;
  m.name = value_or_null(j, "name");
  m.mod_id = value_or_null(j, "modId");
  m.version = value_or_null(j, "version");
  m.hash = value_or_null(j, "hash");
  m.size = value_or_null(j, "size");
  m.files.clear();
  const auto files = value_or_null(j, "files");
  if (files.is_array())
    for (const auto& f : files) m.files.push_back(f.get<PlanFile>());
}

inline void to_json(nlohmann::json& j, const InstallPlan& p) {
  j = nlohmann::json{{"version", p.version},   {"build", p.build},        {"mods", p.mods},
                     {"archives", p.archives}, {"root", p.root},          {"rootHash", p.root_hash},
                     {"order", p.order},       {"plugins", p.plugins},    {"creations", p.creations},
                     {"settings", p.settings}, {"initweaks", p.initweaks}};
}
// Reads any JSON value: missing keys and wrong types count as absent, never as an error.
inline void from_json(const nlohmann::json& j, InstallPlan& p) {
  using namespace install_plan_detail;
  p = InstallPlan{};
  p.version = value_or_null(j, "version");
  p.build = value_or_null(j, "build");
  const auto mods = value_or_null(j, "mods");
  if (mods.is_array())
    for (const auto& m : mods) p.mods.push_back(m.get<PlanMod>());
  const auto archives = value_or_null(j, "archives");
  if (archives.is_array()) p.archives = archives;
  const auto root = value_or_null(j, "root");
  if (root.is_array())
    for (const auto& f : root) p.root.push_back(f.get<PlanFile>());
  p.root_hash = text_or_empty(j, "rootHash");
  p.order = strings_of(value_or_null(j, "order"));
  p.plugins = strings_of(value_or_null(j, "plugins"));
  p.creations = value_or_null(j, "creations");
  p.settings = value_or_null(j, "settings");
  p.initweaks = value_or_null(j, "initweaks");
}

}  // namespace tolvane
