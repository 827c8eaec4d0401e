#include "mo2/rules.hpp"

#include <re2/re2.h>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "game/creations.hpp"
#include "game/text.hpp"
#include "mo2/installed_manifest.hpp"
#include "mo2/mod_names.hpp"
#include "platform/code_page.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {


std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::string last_component_lower(const std::string& entry) {
  const auto cut = entry.find_last_of("/\\");
  return lower_unicode(cut == std::string::npos ? entry : entry.substr(cut + 1));
}

std::optional<std::string> read_regular(const fs::path& p) {
  if (!platform::seen_file(p)) return std::nullopt;
  auto text = read_file(p);
  if (!text) return std::nullopt;
  return text.value();
}

bool brings_plugins(const fs::path& folder) {
  for (const auto& rel : list_files_relative(folder)) {
    const std::string lower = lower_unicode(rel);
    const auto cut = lower.rfind('/');
    if (is_plugin_file(cut == std::string::npos ? lower : lower.substr(cut + 1))) return true;
    if (lower.ends_with(".dll") && lower.find("skse/plugins/") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool is_plugin_file(const std::string& name) {
  const std::string lower = lower_unicode(name);
  return lower.ends_with(".esp") || lower.ends_with(".esm") || lower.ends_with(".esl");
}

std::vector<std::string> disable_unauthorised_mods() {
  const fs::path list = mo2_profile_dir() / "modlist.txt";
  const auto text = read_regular(list);
  if (!text) return {};
  auto lines = text_lines(*text);
  std::vector<std::string> disabled;
  for (auto& line : lines) {
    if (line.empty() || line[0] != '+') continue;
    const std::string name(trim_unicode(std::string_view(line).substr(1)));
    if (name.empty() || name.ends_with("_separator") || !is_single_component(name)) continue;
    const fs::path folder = mo2_mods_dir() / platform::path_from_utf8(name);
    if (is_managed_folder(folder)) continue;
    if (!brings_plugins(folder)) continue;
    line = "-" + name;
    disabled.push_back(name);
  }
  if (!disabled.empty()) {
    (void)write_file_atomic(list, join(lines, "\r\n"));
    log_line("[mo2] disabled " + std::to_string(disabled.size()) + " unauthorised mod(s): " + join(disabled, ", "));
  }
  return disabled;
}

std::vector<std::string> clean_overwrite() {
  const fs::path overwrite = base_dir() / "overwrite";
  std::vector<std::string> deleted;
  std::error_code ec;
  std::vector<fs::path> items;
  for (const auto& entry : platform::list_folder(overwrite, ec)) {
    if (platform::seen_target_type(entry) != platform::EntryType::File) continue;
    const std::string lower = lower_unicode(platform::utf8_of(entry.path.filename()));
    if (is_plugin_file(lower) || lower.ends_with(".bsa") || lower.starts_with("cc"))
      items.push_back(entry.path);
  }
  for (const auto& p : items) {
    std::error_code e;
    if (platform::remove_entry(p, e) && !e) deleted.push_back(platform::utf8_of(p.filename()));
  }
  if (deleted.empty()) return deleted;
  std::set<std::string> plugins;
  for (const auto& n : deleted)
    if (is_plugin_file(n)) plugins.insert(lower_unicode(n));
  const fs::path list = mo2_profile_dir() / "plugins.txt";
  if (const auto text = read_regular(list)) {
    std::vector<std::string> kept;
    for (const auto& line : text_lines(*text)) {
      std::string_view v = line;
      while (!v.empty() && v.front() == '*') v.remove_prefix(1);
      // The list is in the game's code page; its lines are kept as their own bytes.
      if (plugins.count(lower_unicode(trim_unicode(platform::from_game_code_page(v))))) continue;
      kept.push_back(line);
    }
    (void)write_file_atomic(list, join(kept, "\r\n"));
  }
  log_line("[mo2] cleaned " + std::to_string(deleted.size()) + " stray overwrite item(s): " + join(deleted, ", "));
  return deleted;
}

std::size_t quarantine_cc_files(const fs::path& game_dir, const std::vector<std::string>& plugins,
                                const std::vector<std::string>& extra) {
  static const RE2 candidate("(?i)^cc[a-z]{3}sse\\d{3}-.*\\.(?:es[mlp]|bsa)$");
  std::set<std::string> allowed;
  for (const auto& e : extra) allowed.insert(last_component_lower(e));
  for (const auto& p : plugins) {
    const std::string name = last_component_lower(p);
    allowed.insert(name);
    std::string stem = name;
    for (const char* ext : {".esm", ".esl", ".esp"}) {
      if (stem.ends_with(ext)) {
        stem.resize(stem.size() - 4);
        break;
      }
    }
    allowed.insert(stem + ".bsa");
    allowed.insert(stem + " - textures.bsa");
  }
  const fs::path data = game_dir / "Data";
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (const auto& entry : platform::list_folder(data, ec)) {
    const std::string name = platform::utf8_of(entry.path.filename());
    const std::string lower = lower_unicode(name);
    const bool cc = RE2::FullMatch(lower, candidate) || lower == "_resourcepack.esl" ||
                    lower == "_resourcepack.bsa" || lower == "marketplacetextures.bsa";
    if (cc && !allowed.count(lower)) candidates.push_back(entry.path);
  }
  if (candidates.empty()) return 0;
  const auto folder = cc_quarantine_folder(game_dir);
  if (!folder) return 0;
  const fs::path& quarantine = *folder;
  std::size_t moved = 0;
  for (const auto& from : candidates) {
    const std::string name = platform::utf8_of(from.filename());
    // An earlier quarantined file of that name is the player's to keep: this one gets a new name.
    fs::path to = quarantine / platform::path_from_utf8(name);
    platform::Look look = platform::look_at_entry(to);
    for (int n = 1; look.found(); ++n) {
      to = quarantine / platform::path_from_utf8(name + "." + std::to_string(n));
      look = platform::look_at_entry(to);
    }
    // A name that cannot be looked at may be such a file: the rename would replace it.
    if (look.failed()) {
      log_line("[mo2] could not move " + name +
               " to disabled CC mods: " + look_failed(to, look.error).message);
      continue;
    }
    std::error_code mv;
    platform::rename_path(from, to, mv);
    if (mv) {
      log_line("[mo2] could not move " + name + " to disabled CC mods: " + mv.message());
    } else {
      ++moved;
    }
  }
  if (moved)
    log_line("[mo2] moved " + std::to_string(moved) + " Creation Club file(s) to " +
             platform::utf8_of(quarantine));
  return moved;
}

void remove_shadowing_client_files() {
  static const char* const shadowing[] = {"Platform/Plugins/tarvo5-client-settings.txt",
                                          "Platform/PluginsNoLoad/auth-data-no-load.js"};
  std::vector<fs::path> roots;
  std::error_code ec;
  for (const auto& entry : platform::list_folder(mo2_mods_dir(), ec)) {
    roots.push_back(entry.path);
  }
  roots.push_back(base_dir() / "overwrite");
  for (const auto& root : roots) {
    for (const char* rel : shadowing) {
      auto path = join_checked(root, rel);
      if (!path) continue;
      std::error_code e;
      if (!platform::seen_plain_file(path.value())) continue;
      if (platform::remove_entry(path.value(), e) && !e) {
        log_line("[mo2] removed " + platform::utf8_of(path.value()) + ", it shadowed the launcher's copy");
      }
    }
  }
}

void drop_removed_mods(const fs::path& game_dir, const std::set<std::string>& current) {
  auto loaded = load_installed_manifest(game_dir);
  if (!loaded) {
    // Nothing removed and nothing written: the next run reads the record whole.
    log_line("[mo2] dropped mods left in place: " + loaded.error().message);
    return;
  }
  auto manifest = std::move(loaded).value();
  auto& mods = manifest["mods"];
  std::set<std::string> claimed;
  for (const auto& [name, record] : mods.items()) {
    if (!current.count(name) || !record.is_object()) continue;
    auto files = record.find("files");
    if (files == record.end() || !files->is_array()) continue;
    for (const auto& f : *files)
      if (f.is_string()) claimed.insert(lower_unicode(f.get<std::string>()));
  }
  const fs::path data = game_dir / "Data";
  std::vector<std::string> dropped;
  for (const auto& [name, record] : mods.items()) {
    if (current.count(name)) continue;
    if (record.is_object()) {
      auto files = record.find("files");
      if (files != record.end() && files->is_array()) {
        for (const auto& f : *files) {
          if (!f.is_string() || claimed.count(lower_unicode(f.get<std::string>()))) continue;
          // A recorded path is outside data: it only ever deletes inside Data.
          auto target = join_checked(data, f.get<std::string>());
          if (!target) continue;
          std::error_code e;
          if (platform::seen_plain_folder(target.value())) continue;
          platform::remove_entry(target.value(), e);
        }
      }
    }
    dropped.push_back(name);
  }
  for (const auto& name : dropped) {
    mods.erase(name);
    log_line("[mo2] removed dropped mod " + name + " from the game folder");
  }
  (void)write_installed_manifest(game_dir, manifest);
}

}  // namespace tolvane
