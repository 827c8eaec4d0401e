/*
 * Turns a mod's name into the folder name used for it under mods, reads single values from that
 * folder's meta.ini, and tells from them whether the launcher owns the folder. The readers that
 * take a mod name resolve it with mod_folder_of and then call the ones ending in _in, so both
 * routes read alike. Removal takes meta.ini last, so the ownership mark outlives a removal that
 * stops halfway. The staging functions count down an archive's uses in InstallContext and clear
 * its extraction once none are left.
 */
#include "mo2/mod_names.hpp"

#include <re2/re2.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "game/text.hpp"
#include "mo2/install_context.hpp"
#include "mo2/qt_ini.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

// The stem ends at the first dot, not the last, and then loses its trailing blanks: "Con .tar.gz"
// gives "con " and then "con", which is refused, while "console" is compared whole and passes.
bool is_reserved_device_name(const std::string& name) {
  // Windows refuses these as file names whatever follows after a dot, in any case.
  std::string stem = to_lower_ascii(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  static const std::array<const char*, 6> plain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* p : plain)
    if (stem == p) return true;
  // The stem must be exactly four characters long: "com0" to "com9" and the same for "lpt" are
  // refused, "com10" passes.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

fs::path mo2_mods_dir() { return base_dir() / "mods"; }
fs::path mo2_staging_root() { return base_dir() / ".x"; }
fs::path mo2_work_root() { return base_dir() / ".b"; }

std::string sanitize_file_name(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      // Dropped, not replaced, so different names can give one folder: "A/B" and "AB" both become
      // "AB". Control characters are kept here and left for the later component check.
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        break;
      default:
        out += c;
    }
  }
  // The folder and its modlist.txt line must be one name: Mod Organizer 2 trims the white space
  // around a list line's name, and Windows drops the dots and blanks a name ends in, so a name
  // kept with them would be another folder than the one its line and the system reach.
  for (std::size_t before = 0; before != out.size();) {
    // Each trim can uncover work for the other, so both repeat until a pass removes nothing: a
    // name ending in a tab and then a dot loses the dot in the first pass and the tab in the
    // second. The length only shrinks, so the loop ends; a name made of dots ends up empty.
    before = out.size();
    out = std::string(trim_unicode(out));
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  }
  return out;
}

Result<std::string> mod_folder_name(const std::string& name) {
  const std::string folder = sanitize_file_name(name);
  if (!is_single_component(folder) || is_reserved_device_name(folder)) {
    // The message shows the name as it was given, since the sanitised form may be empty.
    return fail(translate("mo2.badModName", {{"name", name}}));
  }
  return folder;
}

std::string players_copy_name(const std::string& name, int n, bool keep_extension) {
  const std::string tag = " (player's copy" + (n == 1 ? std::string() : " " + std::to_string(n)) + ")";
  const fs::path as_path = platform::path_from_utf8(name);
  // Without keep_extension the tag goes at the very end, so a folder "Mod v1.2" stays whole;
  // splitting at its last dot would give "Mod v1 (player's copy).2".
  if (!keep_extension || !as_path.has_extension()) return name + tag;
  return platform::utf8_of(as_path.stem()) + tag + platform::utf8_of(as_path.extension());
}

bool is_players_copy_name(const std::string& name) {
  // At most one extension may follow the tag, so "mod (player's copy).tar.gz" does not match, and
  // a number may not start with 0. The pattern has to follow any change to players_copy_name.
  static const RE2 tagged(R"(.* \(player's copy(?: [1-9][0-9]*)?\)(?:\.[^.]*)?)");
  return RE2::FullMatch(name, tagged);
}

Result<std::string> move_players_entry_aside(const fs::path& dir, const std::string& name,
                                             bool keep_extension) {
  constexpr int kMaxTries = 1000;
  for (int n = 1; n <= kMaxTries; ++n) {
    const std::string aside = players_copy_name(name, n, keep_extension);
    const fs::path to = dir / platform::path_from_utf8(aside);
    const platform::Look look = platform::look_at_entry(to);
    // A name that cannot be looked at may hold another copy of the player's: never renamed over.
    if (look.failed()) return look_failed(to, look.error);
    // A taken name only moves the search on to the next number, so a gap left by a deleted copy is
    // filled first.
    if (look.found()) continue;
    std::error_code ec;
    platform::rename_path(dir / platform::path_from_utf8(name), to, ec);
    if (ec) return fail(file_error_text(dir / platform::path_from_utf8(name), ec));
    return aside;
  }
  // All 1000 names were taken, and the entry still has its old name.
  return fail(std::make_error_code(std::errc::file_exists).message());
}

// A missing meta.ini, a failed read and an absent key all give nothing; a caller cannot tell them
// apart.
std::optional<std::string> read_meta_raw_in(const fs::path& dir, const std::string& key) {
  const fs::path meta = dir / "meta.ini";
  if (!platform::seen_file(meta)) return std::nullopt;
  const auto text = read_file(meta);
  if (!text) return std::nullopt;
  auto entry = qt_ini_find(text.value(), "", key);
  if (!entry) return std::nullopt;
  return std::move(entry->raw);
}

std::string read_meta_value_in(const fs::path& dir, const std::string& key) {
  const auto raw = read_meta_raw_in(dir, key);
  if (!raw) return {};
  // The launcher writes no line break into a value; one that Qt's escapes make is no value of ours.
  std::string value = qt_ini_read_text(*raw);
  return value.find_first_of("\r\n") == std::string::npos ? value : std::string{};
}

// When meta.ini cannot be read the value is empty, so a folder in doubt counts as not ours.
bool is_managed_folder(const fs::path& dir) {
  return iequals_ascii(read_meta_value_in(dir, "brisgardManaged"), "true");
}

// Tests for a plain component only. Unlike mod_folder_name it does not look for reserved device
// names, so a result does not mean that the name is accepted for an install.
std::optional<fs::path> mod_folder_of(const std::string& mod_name) {
  const std::string folder = sanitize_file_name(mod_name);
  if (!is_single_component(folder)) return std::nullopt;
  return mo2_mods_dir() / platform::path_from_utf8(folder);
}

std::optional<std::string> read_meta_raw(const std::string& mod_name, const std::string& key) {
  const auto dir = mod_folder_of(mod_name);
  return dir ? read_meta_raw_in(*dir, key) : std::nullopt;
}

std::string read_meta_value(const std::string& mod_name, const std::string& key) {
  const auto dir = mod_folder_of(mod_name);
  return dir ? read_meta_value_in(*dir, key) : std::string{};
}

bool is_managed_mod(const std::string& mod_name) {
  const auto dir = mod_folder_of(mod_name);
  return dir && is_managed_folder(*dir);
}

bool is_own_stale_folder(const fs::path& dir) {
  if (!platform::seen_plain_folder(dir)) return false;
  if (is_managed_folder(dir)) return true;
  std::error_code ec;
  // A listing that failed may be empty too, so the error code must also be clear; it is tested
  // after the call because && runs left to right.
  return platform::list_folder(dir, ec).empty() && !ec;
}

Status remove_own_mod_folder(const fs::path& dir) {
  if (!platform::seen_entry(dir)) return {};
  // Gives nothing once the entry is gone, even when remove_tree reported a failure; otherwise the
  // entry's path, starting with the mod folder's own name, and the reason.
  const auto removed = [&](const fs::path& entry) -> std::optional<std::string> {
    std::error_code why;
    if (platform::remove_tree(entry, why) || !platform::seen_entry(entry)) return std::nullopt;
    return platform::utf8_of(entry.lexically_relative(dir.parent_path())) + ": " + why.message();
  };
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto& entry : platform::list_folder(dir, ec)) entries.push_back(std::move(entry.path));
  if (ec) return fail(platform::utf8_of(dir.filename()) + ": " + ec.message());
  // The listing order is the system's: the marker is held back and goes with the folder, once
  // everything else is gone.
  std::optional<std::string> first;
  for (const auto& entry : entries) {
    if (iequals_ascii(platform::utf8_of(entry.filename()), "meta.ini")) continue;
    auto left = removed(entry);
    // Only the first failure is kept for the message, but the loop goes on, so that as much as
    // possible is removed.
    if (left && !first) first = std::move(left);
  }
  // Reached with meta.ini still in place. After an earlier failure the folder is left alone,
  // because removing the rest of it would take the marker too.
  if (!first) first = removed(dir);
  if (first) return fail(*first);
  return {};
}

void clear_staging(const std::optional<std::string>& archive_id) {
  if (archive_id && !is_single_component(*archive_id)) return;
  const fs::path folder =
      archive_id ? mo2_staging_root() / platform::path_from_utf8(*archive_id) : mo2_staging_root();
  remove_tree(folder);
  std::error_code ec;
  // When part of the folder stayed, at least its .complete mark has to go, or
  // extract_archive_staged would take the remains for a finished extraction.
  if (platform::seen_entry(folder)) platform::remove_entry(folder / ".complete", ec);
}

void remove_mod_backup_dir() { remove_tree(mo2_work_root()); }

void release_staging(InstallContext& context, const std::vector<std::string>& archive_ids) {
  for (const auto& id : archive_ids) {
    auto it = context.remaining_uses.find(id);
    // An id without a count becomes -1 and is released at once. A count of 2 drops to 1 and keeps
    // the extraction; a count of 1 drops to 0 and clears it.
    const std::int64_t left = it == context.remaining_uses.end() ? -1 : it->second - 1;
    context.remaining_uses[id] = left;
    if (left <= 0) {
      // Only an extraction listed in the context is cleared. Its entry is erased as well, so a
      // later extract_archive_staged does not skip the id and rely on a folder that is gone.
      auto ex = context.extracted.find(id);
      if (ex != context.extracted.end()) {
        context.extracted.erase(ex);
        clear_staging(id);
      }
    }
  }
}

}  // namespace tolvane
