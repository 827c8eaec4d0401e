#include "mo2/profile_lists.hpp"

#include <algorithm>
#include <set>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "game/text.hpp"
#include "mo2/instance.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/qt_ini.hpp"
#include "platform/code_page.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

// A list left unwritten is logged and told in the install's warning line.
std::optional<std::string> left_as_it_was(const fs::path& list, const std::string& error) {
  const std::string name = platform::utf8_of(list.filename());
  log_line("[mo2] " + name + " stays as it is: " + error);
  return translate("heldFile.profileList", {{"list", name}, {"error", error}});
}

std::string trim_ws(const std::string& s) { return std::string(trim_unicode(s)); }

bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::optional<std::string> sync_managed_mods(const std::vector<std::string>& order_in) {
  // Each entry stands for the folder the installer makes of it (its sanitised name, so "A / B"
  // is the folder "A  B"); an entry with no usable folder name is left out, and so can neither
  // become a folder nor make one look stale.
  std::vector<std::string> order;
  for (const auto& e : order_in) {
    if (has_control(e) || !mod_folder_name(e)) continue;
    order.push_back(e);
  }
  std::error_code ec;
  const fs::path profile = mo2_profile_dir();
  platform::make_folders(profile, ec);
  const fs::path mods = mo2_mods_dir();
  for (const auto& e : order) {
    if (!e.ends_with("_separator")) continue;
    const fs::path dir = mods / platform::path_from_utf8(sanitize_file_name(e));
    const platform::Look look = platform::look_at_entry(dir);
    if (look.failed()) log_line("[mo2] " + look_failed(dir, look.error).message);
    if (!look.nothing()) continue;
    platform::make_folders(dir, ec);
    (void)write_file_atomic(dir / "meta.ini", qt_ini_section("General", {{"gameName", "SkyrimSE"},
                                                                          {"modid", "0"},
                                                                          {"name", sanitize_file_name(e)},
                                                                          {"brisgardManaged", "true"}}));
  }
  const fs::path list = profile / "modlist.txt";
  // The player's own lines are carried over: a list that cannot be looked at or read is left as
  // it is rather than written without them.
  std::string previous;
  const platform::Look look = platform::look_at_path(list);
  if (look.failed()) return left_as_it_was(list, look_failed(list, look.error).message);
  if (look.type == platform::EntryType::File) {
    auto text = read_file(list);
    if (!text) return left_as_it_was(list, text.error().message);
    previous = text.value();
  }
  std::set<std::string> in_order(order.begin(), order.end());
  for (const auto& e : order) in_order.insert(sanitize_file_name(e));
  std::vector<std::string> carried;
  for (const auto& line : text_lines(previous)) {
    if (line.empty() || (line[0] != '+' && line[0] != '-')) continue;
    const std::string name = trim_ws(line.substr(1));
    if (in_order.count(name) || name.empty() || !is_single_component(name)) continue;
    if (is_managed_folder(mods / platform::path_from_utf8(name))) continue;
    // A folder that cannot be looked at may be there: its line stays.
    if (platform::look_at_entry(mods / platform::path_from_utf8(name)).nothing()) continue;
    carried.push_back(line);
  }
  if (!order.empty()) {
    std::set<std::string> wanted;
    for (const auto& e : order) wanted.insert(lower_unicode(sanitize_file_name(e)));
    std::vector<std::string> stale;
    for (const auto& entry : platform::list_folder(mods, ec)) {
      if (entry.type != platform::EntryType::Folder) continue;
      const std::string folder = platform::utf8_of(entry.path.filename());
      const std::string n = lower_unicode(folder);
      if (wanted.count(n) || n == "skse") continue;
      const bool ours = n.ends_with(".stale")
                            ? is_own_stale_folder(entry.path)
                            : is_managed_folder(entry.path) &&
                                  lower_unicode(read_meta_value_in(entry.path, "name")) == n;
      if (ours) stale.push_back(folder);
    }
    for (const auto& folder : stale) {
      const Status removed = remove_own_mod_folder(mods / platform::path_from_utf8(folder));
      if (removed)
        log_line("[mo2] removed stale managed mod: " + folder);
      else
        log_line("[mo2] could not remove stale managed mod " + folder + " (" + removed.error().message +
                 "); it stays marked as the launcher's, for a later run to remove");
    }
  }
  std::string out;
  out.reserve(256);
  out.append(MO2_LIST_HEADER).append("\r\n");
  // The "+" lines name the folders exactly as the installer made them.
  for (const auto& e : order) out += "+" + sanitize_file_name(e) + "\r\n";
  for (const auto& l : carried) out += l + "\r\n";
  if (Status written = write_file_atomic(list, out); !written) return left_as_it_was(list, written.error().message);
  return std::nullopt;
}

std::vector<std::string> unreadable_plugins(const std::vector<std::string>& lines, bool mo2_mode) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string_view name = l;
    while (name.starts_with('*')) name.remove_prefix(1);
    if (!has_control(l) && !game_reads_plugin_name(name, mo2_mode)) out.emplace_back(name);
  }
  return out;
}

std::string unreadable_plugins_message(const std::vector<std::string>& names, bool mo2_mode) {
  std::string files;
  for (const std::string& name : names) files += (files.empty() ? "" : ", ") + name;
  // A name the code page holds that Mod Organizer 2 cannot enable is that program's limit.
  const bool code_page =
      std::any_of(names.begin(), names.end(), [](const std::string& n) { return !game_reads_plugin_name(n, false); });
  if (mo2_mode && !code_page) return translate("installer.pluginNamesMo2", {{"files", files}});
  return translate("installer.pluginNamesCodePage",
                   {{"files", files}, {"page", std::to_string(platform::game_code_page())}});
}

std::string profile_plugins_text(const std::vector<std::string>& lines, std::vector<std::string>& unreadable) {
  std::string out;
  out.reserve(256);
  out.append(MO2_LIST_HEADER).append("\r\n");
  bool first = true;
  for (const auto& l : lines) {
    if (has_control(l)) continue;
    std::string_view name = l;
    while (name.starts_with('*')) name.remove_prefix(1);
    if (!game_reads_plugin_name(name, true)) {
      unreadable.emplace_back(name);
      // A name the code page cannot hold would reach the game as another name: it is left out.
      if (!game_reads_plugin_name(name, false)) continue;
    }
    out += (first ? "" : "\r\n") + l;
    first = false;
  }
  out += "\r\n";
  return out;
}

std::optional<std::string> write_profile_plugins(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  std::error_code ec;
  platform::make_folders(mo2_profile_dir(), ec);
  std::vector<std::string> unreadable;
  const std::optional<std::string> bytes = plugin_list_bytes(profile_plugins_text(lines, unreadable));
  const fs::path list = mo2_profile_dir() / "plugins.txt";
  // Every name kept passed the code page's check, so this holds; the list is never written half.
  if (!bytes) return left_as_it_was(list, std::make_error_code(std::errc::illegal_byte_sequence).message());
  if (Status written = write_file_atomic(list, *bytes); !written) return left_as_it_was(list, written.error().message);
  if (unreadable.empty()) return std::nullopt;
  const std::string message = unreadable_plugins_message(unreadable, true);
  log_line("[mo2] " + message);
  return message;
}

}  // namespace tolvane
