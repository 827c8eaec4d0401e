#include "game/strays.hpp"

#include <set>
#include <system_error>
#include <vector>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "game/gamecopy.hpp"
#include "game/text.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

// An SKSE loader or runtime binary directly in the game root.
bool is_root_skse_binary(std::string_view lower) {
  constexpr std::string_view prefix = "skse64_";
  if (lower.find('/') != std::string_view::npos || !lower.starts_with(prefix)) return false;
  const auto rest = lower.substr(prefix.size());
  return rest.ends_with(".exe") || rest.ends_with(".dll");
}

// The copy's root is a real folder, not a link (on Windows not a junction either): a link there
// would lead every deletion into the folder it names.
bool is_real_folder(const fs::path& dir) { return platform::seen_plain_folder(dir); }

// Every folder from game_dir (itself included) down to the file's own folder is a real folder.
bool parents_are_real_folders(const fs::path& game_dir, const std::string& relative) {
  if (!is_real_folder(game_dir)) return false;
  fs::path current = game_dir;
  const fs::path rel = platform::path_from_utf8(relative);
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    if (std::next(it) == rel.end()) break;
    current /= *it;
    if (!platform::seen_plain_folder(current)) return false;
  }
  return true;
}

// The full path of a listed entry. The listing separates folders with "/" only; here "\" is an
// ordinary character of a name, so splitting on it too would name another file, possibly one
// reached through a link that leads outside the copy.
fs::path listed_path(const fs::path& game_dir, const std::string& relative) {
  fs::path out = game_dir;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) out /= platform::path_from_utf8(relative.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool lies_inside(const fs::path& folder, const fs::path& root) {
  const fs::path rel = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

void remove_emptied_folders(const fs::path& game_dir, fs::path folder) {
  while (lies_inside(folder, game_dir) && !same_folder(folder, game_dir)) {
    if (!platform::seen_plain_folder(folder)) return;
    std::error_code ec;
    if (!platform::remove_entry(folder, ec) || ec) return;
    folder = folder.parent_path();
  }
}

bool pruning_applies(const fs::path& game_dir) {
  const fs::path skyrim = player_game_dir();
  const std::string base = stored_folder("baseDirPath");
  if (!store_get_bool("isolatedGame") || !store_get_bool("mo2Enabled")) return false;
  if (base.empty() || !same_folder(isolated_game_dir(), game_dir)) return false;
  if (!platform::seen_path(platform::path_from_utf8(base) / "brisgard-instance.txt")) return false;
  if (skyrim.empty() || paths_overlap(skyrim, game_dir)) return false;
  return platform::seen_path(game_entry(game_entry(skyrim, "Data"), "Skyrim.esm"));
}

std::set<std::string> allowed_set(const fs::path& game_dir, const InstallPlan& plan) {
  std::set<std::string> allowed;
  for (const auto& entry : vanilla_copy_plan(player_game_dir()))
    allowed.insert(lower_unicode(entry));
  for (auto managed : LAUNCHER_MANAGED_FILES) allowed.emplace(managed);
  for (auto dll : PRELOADER_DLLS) allowed.emplace(dll);
  auto add_to = [&](const std::string& to) {
    if (auto norm = normalized_plan_path(game_dir, to)) allowed.insert(*norm);
  };
  if (plan.creations.is_object()) {
    auto files = plan.creations.find("files");
    if (files != plan.creations.end() && files->is_array()) {
      for (const auto& f : *files) {
        if (!f.is_object()) continue;
        auto to = f.find("to");
        if (to != f.end() && to->is_string()) add_to(to->get<std::string>());
      }
    }
  }
  for (const auto& f : plan.root) add_to(f.to);
  return allowed;
}

}  // namespace

bool has_preloader_dll(const fs::path& game_dir) {
  for (auto dll : PRELOADER_DLLS)
    if (platform::seen_path(game_entry(game_dir, dll))) return true;
  return false;
}

bool is_runtime_file(std::string_view relative) {
  const std::string p = to_lower_ascii(relative);
  return p.starts_with("data/platform/logs/") || p.starts_with("data/platform/pluginsnoload/") ||
         p.starts_with("data/platform/pluginsdev/") || p.ends_with("tarvo5-client-settings.txt") ||
         p.ends_with(".log") || p.ends_with(".png") || p.starts_with("data/skse/plugins/skse64_");
}

void ensure_platform_dirs(const fs::path& game_dir) {
  const fs::path platform = game_entry(game_entry(game_dir, "Data"), "Platform");
  for (auto name : {"PluginsDev", "PluginsNoLoad"}) {
    std::error_code ec;
    platform::make_folders(game_entry(platform, name), ec);
  }
}

std::optional<std::string> normalized_plan_path(const fs::path& game_dir, std::string_view to) {
  if (!join_checked(game_dir, to)) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (start <= to.size()) {
    size_t end = to.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = to.size();
    const auto part = to.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  // NTFS folds more than ASCII: "Ä.esp" in the plan is the file "ä.esp" on the disk.
  return lower_unicode(out);
}

std::uint64_t prune_strays(const fs::path& game_dir, const InstallPlan& plan) {
  std::uint64_t removed = 0;
  if (pruning_applies(game_dir) && !is_real_folder(game_dir)) {
    // Neither deletions nor new folders go through a link at the copy's root.
    log_line("[game] not pruning " + platform::utf8_of(game_dir) + ": the isolated copy's folder is a link");
    return 0;
  }
  if (pruning_applies(game_dir)) {
    const auto allowed = allowed_set(game_dir, plan);
    std::vector<std::string> strays;
    for (const auto& entry : list_files_relative(game_dir)) {
      const std::string lower = lower_unicode(entry);
      if (allowed.count(lower) || is_root_skse_binary(lower) || is_runtime_file(lower)) continue;
      // Links (junctions too) are never strays: deleting one is not ours to decide.
      const auto kind = platform::seen_entry_type(listed_path(game_dir, entry));
      if (kind == platform::EntryType::None || kind == platform::EntryType::Link || kind == platform::EntryType::Folder)
        continue;
      strays.push_back(entry);
    }
    for (const auto& entry : strays) {
      const fs::path full = listed_path(game_dir, entry);
      // A folder swapped for a link since the listing would lead the deletion outside the copy.
      if (!parents_are_real_folders(game_dir, entry) || platform::seen_link(full)) continue;
      std::error_code ec;
      if (platform::remove_entry(full, ec) && !ec) {
        ++removed;
        log_line("[game] removed stray file " + entry);
      } else {
        log_line("[game] could not remove stray file " + entry + ": " +
                 (ec ? ec.message() : std::string("no such file")));
      }
      remove_emptied_folders(game_dir, full.parent_path());
    }
  }
  ensure_platform_dirs(game_dir);
  return removed;
}

}  // namespace tolvane
