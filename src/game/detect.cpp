#include "game/detect.hpp"

#include "core/events.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/text.hpp"
#include "game/validate.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/program_folder.hpp"

namespace tolvane {

namespace {

struct FixedCandidate {
  const char* key;
  const char* value;
};

// GOG's fixed entries win over the Steam uninstall entry, and that over the game's own key.
constexpr FixedCandidate FIXED_CANDIDATES[] = {
    {"SOFTWARE\\WOW6432Node\\GOG.com\\Games\\1801825368", "path"},
    {"SOFTWARE\\WOW6432Node\\GOG.com\\Games\\1711230643", "path"},
    {"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 489830",
     "InstallLocation"},
    {"SOFTWARE\\WOW6432Node\\Bethesda Softworks\\Skyrim Special Edition", "installed path"},
};

constexpr const char* GOG_ROOTS[] = {"SOFTWARE\\WOW6432Node\\GOG.com\\Games", "SOFTWARE\\GOG.com\\Games"};

constexpr char STEAM_DRIVES[] = {'C', 'D', 'E', 'F', 'G'};
constexpr const char* STEAM_FOLDERS[][2] = {
    {"Program Files (x86)", "Steam"}, {"Steam", nullptr}, {"SteamLibrary", nullptr}, {"Games", "Steam"}};

std::string strip_trailing_nuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace

bool has_skyrim_exe(const std::string& dir) {
  if (dir.empty()) return false;
  return platform::seen_path(platform::path_from_utf8(dir) / SKYRIM_EXE);
}

std::optional<std::string> read_hklm_string(const std::string& key_path, const std::string& value_name) {
  std::optional<platform::RegValue> value = platform::registry_read("HKLM\\" + key_path, value_name);
  if (!value) return std::nullopt;
  std::string text;
  if (value->type == "REG_SZ" || value->type == "REG_EXPAND_SZ") {
    // Expandable strings are taken as stored: environment references are not expanded.
    if (value->strings.empty()) return std::nullopt;
    text = strip_trailing_nuls(value->strings.front());
  } else if (value->type == "REG_MULTI_SZ") {
    for (std::size_t i = 0; i < value->strings.size(); ++i) {
      if (i) text += '\n';
      text += value->strings[i];
    }
    text = strip_trailing_nuls(std::move(text));
  } else {
    return std::nullopt;
  }
  return std::string(trim_unicode(text));
}

std::vector<std::string> detect_candidates() {
  std::vector<std::string> candidates;
  for (const FixedCandidate& c : FIXED_CANDIDATES) {
    if (auto v = read_hklm_string(c.key, c.value)) candidates.push_back(*v);
  }
  for (const char* root : GOG_ROOTS) {
    std::optional<std::vector<std::string>> games = platform::registry_subkeys(std::string("HKLM\\") + root);
    if (!games) continue;
    for (const std::string& game : *games) {
      if (auto v = read_hklm_string(std::string(root) + "\\" + game, "path")) candidates.push_back(*v);
    }
  }
  // Drive letters become folders through the platform's drive map; an unmapped drive has no
  // library folders to offer.
  for (char drive : STEAM_DRIVES) {
    std::optional<fs::path> root = platform::drive_root(drive);
    if (!root) continue;
    for (const auto& folder : STEAM_FOLDERS) {
      fs::path p = *root / folder[0];
      if (folder[1]) p /= folder[1];
      p = p / "steamapps" / "common" / "Skyrim Special Edition";
      candidates.push_back(platform::utf8_of(p));
    }
  }
  return candidates;
}

std::optional<std::string> detect_game_dir() {
  for (const std::string& candidate : detect_candidates()) {
    if (!has_skyrim_exe(candidate)) continue;
    // Another account's game folder holds files it may change whenever it likes, which the copy
    // and the launch would take as the game's: never taken without the player choosing it.
    if (const auto owner = platform::other_owner_of(platform::path_from_utf8(candidate))) {
      log_line("[detect] " + candidate + " belongs to another account (" + *owner +
               ") and is not taken; choose it in the settings to use it");
      continue;
    }
    return candidate;
  }
  return std::nullopt;
}

void ensure_skyrim_path() {
  // A found folder is stored only where nothing usable is: a refused text keeps its text and its
  // warning for the player to mend, and a folder that could not be looked at (a drive or share
  // that does not answer) may hold the game the next time.
  if (!store_get_string("skyrimPath").empty()) {
    const std::string stored = stored_folder("skyrimPath");
    if (stored.empty()) return;
    if (!platform::look_at_path(platform::path_from_utf8(stored) / SKYRIM_EXE).nothing()) return;
  }
  std::optional<std::string> found = detect_game_dir();
  if (!found) return;
  log_line("[detect] Skyrim path auto-detected: " + *found);
  // A found folder the disk refused serves this run (the store logs it); the next start finds it again.
  (void)store_set_many({{"skyrimPath", *found}, {"gameStore", detect_edition(platform::path_from_utf8(*found))}});
}

void run_startup_game_check() { ensure_skyrim_path(); }

}  // namespace tolvane
