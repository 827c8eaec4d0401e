/*
 * Prepares a portable Mod Organizer 2 folder for one game: its subfolders, ModOrganizer.ini and
 * the profile's mod and plugin lists. setup_mo2_instance drives the work; it builds a new settings
 * text with mo2_fresh_ini or edits the present one with mo2_patch_ini, and both first pass the
 * game and base folders through checked_folders. The settings are handled as one text in memory
 * and written back whole. Failures along the way are logged or dropped, not returned to the
 * caller.
 */
#include "mo2/instance.hpp"

#include <re2/re2.h>

#include <array>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "game/ini.hpp"
#include "game/text.hpp"
#include "game/validate.hpp"
#include "mo2/mod_names.hpp"
#include "mo2/profile_lists.hpp"
#include "mo2/qt_ini.hpp"
#include "mo2/release.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

constexpr std::array<const char*, 5> BASE_MASTERS = {"skyrim.esm", "update.esm", "dawnguard.esm", "hearthfires.esm",
                                                     "dragonborn.esm"};
constexpr std::array<const char*, 5> STYLESHEET_PREFERENCE = {"Paper Dark.qss", "paper-dark.qss", "VS15.qss",
                                                              "dark.qss", "1809.qss"};

// One line of a text: [start, content_end) is its text, [content_end, end) its line end.
struct Line {
  size_t start, content_end, end;
};

// "a\r\nb" gives {0,1,3} and {3,4,4}. A text that ends in a line end yields no empty line after
// it, and an empty text yields none at all.
std::vector<Line> lines_of(const std::string& text) {
  std::vector<Line> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back({pos, text.size(), text.size()});
      break;
    }
    // nl > pos keeps the look-back inside this line: for an empty line, nl - 1 would be the line
    // end before it, or wrap below zero at the start of the text.
    size_t content_end = nl > pos && text[nl - 1] == '\r' ? nl - 1 : nl;
    out.push_back({pos, content_end, nl + 1});
    pos = nl + 1;
  }
  return out;
}

std::string content(const std::string& text, const Line& l) {
  return text.substr(l.start, l.content_end - l.start);
}

// Replaces the line of section/key as Qt reads the file; false when there is none.
bool replace_entry(std::string& text, const std::string& section, const std::string& key,
                   const std::string& replacement) {
  const auto entry = qt_ini_find(text, section, key);
  if (!entry) return false;
  text.replace(entry->start, entry->end - entry->start, replacement);
  return true;
}

// One "key=value" line in Qt's form.
std::string ini_line(const std::string& key, const std::string& written_value) {
  return qt_ini_key(key) + "=" + written_value;
}

// The index text of the first custom executable titled SKSE, as written (leading zeros kept).
std::optional<std::string> skse_entry_index(const std::string& text) {
  // The digits stay text: "01/title" yields "01", so the caller can look up "01/binary" next. As a
  // number it would become "1/binary" and miss.
  static const RE2 title_key("(\\d+)/title");
  for (const auto& e : qt_ini_entries(text)) {
    std::string digits;
    if (iequals_ascii(e.section, "customExecutables") && RE2::FullMatch(e.key, title_key, &digits) &&
        qt_ini_read_text(e.raw) == "SKSE")
      return digits;
  }
  return std::nullopt;
}

std::string trimmed(const std::string& s) { return std::string(trim_unicode(s)); }

std::optional<unsigned long long> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned long long d = static_cast<unsigned long long>(c - '0');
    // Tested before multiplying, since unsigned arithmetic wraps silently. With 64 bits and v at
    // 1844674407370955161, a next digit of 5 just fits, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (ULLONG_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string join_crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\r\n" : "") + lines[i];
  return out;
}

// Works on lines rather than offsets, so every line end of the file comes out as CRLF. Expects no
// SKSE entry yet: mo2_patch_ini calls it only after skse_entry_index found none, else a second one
// would be added.
std::string add_skse_entry(const std::string& text, const fs::path& game_dir) {
  std::vector<std::string> lines;
  for (const auto& l : lines_of(text)) lines.push_back(content(text, l));
  size_t k = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trimmed(lines[i]) == "[customExecutables]") {
      k = i;
      break;
    }
  }
  // k still at the size means there is no such section: one is appended with index 1, after a
  // single blank line however many the file ended with.
  if (k == lines.size()) {
    while (!lines.empty() && trimmed(lines.back()).empty()) lines.pop_back();
    lines.push_back("");
    lines.push_back("[customExecutables]");
    lines.push_back("size=1");
    for (auto& e : skse_executable_entry(game_dir, 1)) lines.push_back(std::move(e));
    lines.push_back("");
    return join_crlf(lines);
  }
  size_t section_end = lines.size();
  for (size_t i = k + 1; i < lines.size(); ++i) {
    if (trimmed(lines[i]).starts_with("[")) {
      section_end = i;
      break;
    }
  }
  std::vector<std::string> insert;
  unsigned long long index = 1;
  bool have_size = false;
  for (size_t i = k + 1; i < section_end; ++i) {
    if (!lines[i].starts_with("size=")) continue;
    auto n = parse_unsigned(trimmed(lines[i].substr(5)));
    // An unreadable count is passed over, and so is ULLONG_MAX, where adding one would wrap to 0.
    if (!n || *n == ULLONG_MAX) continue;
    // The new entry takes the next index and the count grows with it: "size=3" becomes "size=4"
    // and the new keys start with 4. Qt reads an array only up to its size, so an entry above it
    // would not be seen.
    index = *n + 1;
    lines[i] = "size=" + std::to_string(index);
    have_size = true;
    break;
  }
  if (!have_size) insert.push_back("size=1");
  for (auto& e : skse_executable_entry(game_dir, index)) insert.push_back(std::move(e));
  // The entry goes behind the section's last non-blank line, so blank lines before the next header
  // stay there. Starting at k covers an empty section: the lines then follow the header directly.
  size_t after = k;
  for (size_t i = k + 1; i < section_end; ++i)
    if (!trimmed(lines[i]).empty()) after = i;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after + 1), insert.begin(), insert.end());
  return join_crlf(lines);
}

// True only when the file was absent and has now been written. An entry already there is left
// alone, so a list the player has changed is not reset.
bool write_if_missing(const fs::path& path, const std::string& text) {
  const platform::Look look = platform::look_at_entry(path);
  if (look.failed()) log_line("[mo2] " + look_failed(path, look.error).message);
  if (!look.nothing()) return false;
  return write_file_atomic(path, text).ok();
}

bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string mo2_path_text(const fs::path& path) {
  // Qt names folders with `/`; a `\` in a Linux folder's name is part of the name.
  std::string text = platform::generic_utf8_of(path);
  // Every byte from 0x80 up becomes U+FFFD, including those of valid characters: one bad byte in a
  // path also turns a two-byte "é" elsewhere in it into two replacement marks.
  if (!is_valid_utf8(text)) {
    std::string fixed;
    for (unsigned char c : text) fixed += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
    text = fixed;
  }
  return text;
}

// The index becomes the first part of every key, so 4 gives "4/title", "4/binary" and so on. The
// caller must keep the section's size= in step with it.
std::vector<std::string> skse_executable_entry(const fs::path& game_dir, unsigned long long index) {
  const std::string i = std::to_string(index);
  const std::string game = mo2_path_text(game_dir);
  return {ini_line(i + "/title", qt_ini_text("SKSE")),
          ini_line(i + "/binary", qt_ini_text(mo2_path_text(game_dir / "skse64_loader.exe"))),
          ini_line(i + "/workingDirectory", qt_ini_text(game)),
          ini_line(i + "/arguments", qt_ini_text("")),
          ini_line(i + "/hide", "false"),
          ini_line(i + "/toolbar", "true"),
          ini_line(i + "/ownicon", "true")};
}

// Unlike mo2_path_text, this mends nothing: a path that cannot stand as one ini value is refused
// with the reason.
Result<std::string> mo2_ini_path(const fs::path& path) {
  std::string text = platform::generic_utf8_of(path);
  if (auto why = qt_ini_unwritable(text)) return fail(std::move(*why));
  return text;
}

// Only the base is checked, as the subfolder names added to it are fixed ASCII text. mo2_patch_ini
// cuts each returned line at its first `=` to get the key, so no key here may hold one.
Result<std::vector<std::string>> mo2_directory_settings(const fs::path& base) {
  auto checked = mo2_ini_path(base);
  if (!checked) return checked.error();
  const std::string& b = checked.value();
  return std::vector<std::string>{ini_line("base_directory", qt_ini_text(b)),
          ini_line("mod_directory", qt_ini_text(b + "/mods")),
          ini_line("download_directory", qt_ini_text(b + "/downloads")),
          ini_line("cache_directory", qt_ini_text(b + "/webcache")),
          ini_line("profiles_directory", qt_ini_text(b + "/profiles")),
          ini_line("overwrite_directory", qt_ini_text(b + "/overwrite"))};
}

bool has_skse_executable(const fs::path& ini_path) {
  if (!platform::seen_file(ini_path)) return false;
  const auto text = read_file(ini_path);
  if (!text) return false;
  return skse_entry_index(text.value()).has_value();
}

std::optional<std::string> choose_stylesheet(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : platform::list_folder(dir, ec)) {
    // The name becomes the value of the "style=" line: one with a line break is never chosen.
    std::string name = platform::utf8_of(entry.path.filename());
    if (mo2_ini_path(platform::path_from_utf8(name))) names.push_back(std::move(name));
  }
  // The preference is the outer loop, so its order beats the folder's: with "1809.qss" and
  // "dark.qss" both present, "dark.qss" wins.
  for (const char* preferred : STYLESHEET_PREFERENCE) {
    for (const auto& n : names)
      if (n == preferred) return n;
  }
  // Otherwise the first listed .qss with "dark" in its name, in any case, is taken.
  for (const auto& n : names) {
    const std::string lower = lower_unicode(n);
    if (lower.find("dark") != std::string::npos && lower.ends_with(".qss")) return n;
  }
  return std::nullopt;
}

// setup_mo2_instance spells the profile's folder out as "profiles/Tolvane", which has to follow
// MO2_PROFILE; changing either constant stops the build here.
static_assert(std::string_view(MO2_PROFILE) == "Tolvane" && std::string_view(MO2_VERSION) == "2.5.2");

namespace {

std::string mo2_fresh_ini_unchecked(const fs::path& game_dir, const std::optional<std::string>& style,
                                   std::vector<std::string> directories) {
  // Mod Organizer 2 keeps the game folder as UTF-8 bytes, the profile as bytes, the rest as texts.
  std::vector<std::string> lines = {"[General]",
                                    ini_line("gameName", qt_ini_text("Skyrim Special Edition")),
                                    ini_line("gamePath", qt_ini_bytes(mo2_path_text(game_dir))),
                                    ini_line("selected_profile", qt_ini_bytes(MO2_PROFILE)),
                                    ini_line("version", qt_ini_text(MO2_VERSION)),
                                    "first_start=false",
                                    "",
                                    "[Settings]",
                                    "check_for_updates=false"};
  for (auto& d : directories) lines.push_back(std::move(d));
  lines.push_back("lock_gui=false");
  if (style) lines.push_back(ini_line("style", qt_ini_text(*style)));
  lines.push_back("");
  lines.push_back("[customExecutables]");
  lines.push_back("size=1");
  for (auto& e : skse_executable_entry(game_dir, 1)) lines.push_back(std::move(e));
  return join_crlf(lines) + "\r\n";
}

// Every path the file names lies in the game folder or the base folder: both are checked once.
Result<std::vector<std::string>> checked_folders(const fs::path& game_dir) {
  if (auto game = mo2_ini_path(game_dir); !game) return game.error();
  return mo2_directory_settings(base_dir());
}

}  // namespace

Result<std::string> mo2_fresh_ini(const fs::path& game_dir, const std::optional<std::string>& style) {
  auto directories = checked_folders(game_dir);
  if (!directories) return directories.error();
  return mo2_fresh_ini_unchecked(game_dir, style, std::move(directories.value()));
}

// The folders are checked before the text is touched, so a refusal comes before any edit.
Result<std::string> mo2_patch_ini(std::string text, const fs::path& game_dir) {
  auto directories = checked_folders(game_dir);
  if (!directories) return directories.error();
  // Every line written here is written whole in Qt's form, so a file an earlier build wrote (the
  // game folder as raw UTF-8, folders unquoted) is mended on the next pass.
  replace_entry(text, "", "gamePath", ini_line("gamePath", qt_ini_bytes(mo2_path_text(game_dir))));

  // An existing entry gets only its two paths renewed; its arguments and flags stay as the player
  // set them.
  if (const auto index = skse_entry_index(text)) {
    // The entry keeps its own index text (leading zeros included).
    const std::string game = mo2_path_text(game_dir);
    replace_entry(text, "customExecutables", *index + "/binary",
                  ini_line(*index + "/binary", qt_ini_text(mo2_path_text(game_dir / "skse64_loader.exe"))));
    replace_entry(text, "customExecutables", *index + "/workingDirectory",
                  ini_line(*index + "/workingDirectory", qt_ini_text(game)));
  } else {
    text = add_skse_entry(text, game_dir);
  }

  std::vector<std::string> settings = std::move(directories.value());
  settings.push_back("lock_gui=false");
  static const RE2 header("\\[Settings\\][ \\t]*");
  for (const auto& line : settings) {
    const std::string key = line.substr(0, line.find('='));
    if (replace_entry(text, "Settings", key, line)) continue;
    bool inserted = false;
    // Lines are cut afresh for every setting because each insertion shifts the offsets. The new
    // text goes before the header's own line end, which then ends the new line; settings missing
    // together therefore end up in reverse order below the header.
    for (const auto& l : lines_of(text)) {
      if (RE2::FullMatch(content(text, l), header)) {
        text.insert(l.content_end, "\r\n" + line);
        inserted = true;
        break;
      }
    }
    // The first missing setting adds the header here, and the ones after it then find that header.
    if (!inserted) text += "\r\n[Settings]\r\n" + line + "\r\n";
  }
  return text;
}

// Plugin names given here rewrite plugins.txt; no list or an empty one only creates the file when
// it is missing. Nothing is returned, so a caller that depends on the settings has to look at the
// file afterwards, as launch_via_mo2 does.
void setup_mo2_instance(const fs::path& game_dir, const std::optional<std::vector<std::string>>& plugins) {
  const fs::path base = base_dir();
  std::error_code ec;
  for (const char* sub : {"downloads", "mods", "profiles/Tolvane", "overwrite"}) {
    platform::make_folders(base / sub, ec);
  }
  (void)write_file_atomic(base / "portable.txt", "");

  const fs::path ini = base / "ModOrganizer.ini";
  // A settings file that cannot be looked at may hold the player's own settings: it is never
  // replaced by a fresh one.
  const platform::Look look = platform::look_at_entry(ini);
  // A folder that cannot be one line's value: the file is neither written nor patched.
  bool refused = false;
  if (look.failed()) {
    log_line("[mo2] ModOrganizer.ini stays as it is: " + look_failed(ini, look.error).message);
  } else if (look.nothing()) {
    if (auto fresh = mo2_fresh_ini(game_dir, choose_stylesheet(base / "stylesheets"))) {
      (void)write_file_atomic(ini, fresh.value());
    } else {
      refused = true;
      log_line("[mo2] " + fresh.error().message);
    }
  } else if (look.type == platform::EntryType::File) {
    if (auto text = read_file(ini)) {
      if (auto patched = mo2_patch_ini(text.value(), game_dir)) {
        (void)write_file_atomic(ini, patched.value());
      } else {
        refused = true;
        log_line("[mo2] " + patched.error().message);
      }
    }
  }

  const std::string edition = detect_edition(game_dir);
  // Comes after the settings are written, so the edition is compared with the file now on disk.
  // Any edition but these two leaves the value alone.
  if (!refused && (edition == "Steam" || edition == "GOG")) {
    const auto doc = ini_read(ini);
    const auto current = ini_get(doc, "General", "game_edition");
    if (!current || *current != edition) {
      IniEdits edits;
      add_ini_edit(edits, "General", "game_edition", edition);
      (void)ini_write_values(ini, edits);
    }
  }

  const fs::path profile = mo2_profile_dir();
  const std::string header = std::string(MO2_LIST_HEADER);
  write_if_missing(profile / "modlist.txt", header + "\r\n");
  if (plugins && !plugins->empty()) {
    std::vector<std::string> lines;
    for (const auto& entry : *plugins) {
      // A load-order name is one line of the list: a CR, LF or other control character would
      // split it into lines the server never sent.
      if (has_control(entry)) continue;
      // "Data/Foo.esp" and "Data\Foo.esp" both become "Foo.esp": the list holds bare file names.
      const auto cut = entry.find_last_of("/\\");
      const std::string name = cut == std::string::npos ? entry : entry.substr(cut + 1);
      const std::string lower = lower_unicode(name);
      bool base_master = false;
      for (const char* m : BASE_MASTERS) base_master = base_master || lower == m;
      if (base_master) continue;
      lines.push_back("*" + name);
    }
    // The same list the install writes: in the game's code page, a name it cannot hold left out.
    std::vector<std::string> unreadable;
    // Without bytes, the plugins.txt on disk stays untouched.
    if (std::optional<std::string> bytes = plugin_list_bytes(profile_plugins_text(lines, unreadable)))
      (void)write_file_atomic(profile / "plugins.txt", *bytes);
  } else {
    write_if_missing(profile / "plugins.txt", header + "\r\n");
  }
}

}  // namespace tolvane
