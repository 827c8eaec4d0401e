/*
 * Reads and rewrites the bindings of a fixed list of game controls, held in two places: a text map
 * with a keyboard and a mouse column per control, and a binary custom map whose entries override
 * single columns. Loading picks the game folder's text map or the launcher's own, parses the
 * custom entries, and resolves both into one number per control. Saving follows the same route,
 * edits both contents in memory, and writes to disk after the last change. The two maps are tied
 * together by a control's position in the text, so the binary entries have no meaning without the
 * text map they are read with.
 */
#include "game/keymap.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "game/text.hpp"
#include "platform/disk.hpp"
#include "platform/file_holders.hpp"
#include "platform/files.hpp"
#include "platform/safe_read.hpp"

namespace tolvane {

namespace {

using json = nlohmann::json;

// Written to the column a binding does not use. It lies outside both ranges that control_binding
// accepts, 1 to 254 for a key and 0 to 7 for a mouse button, so it reads back as unbound in either
// column.
constexpr std::uint32_t UNBOUND = 255;

// Why the map at path could not be read, naming it whole: the game's map and the launcher's
// share their name.
std::string read_failed_text(const fs::path& path, const std::string& error, const std::error_code& code) {
  if (platform::may_be_held_by_another_program(code)) return file_error_text(path, code, FileStep::Read);
  return platform::utf8_of(path) + ": " + error;
}

// The file's bytes, nothing when no file is there, or why one that is there could not be read:
// the custom map's columns win over the text map's, so a custom map unread is no map at all.
Result<std::optional<std::string>> read_optional_bytes(const std::optional<fs::path>& path) {
  // With no game folder there is no path, which counts the same as a missing file: success with
  // nothing inside.
  if (!path) return std::optional<std::string>();
  std::string error;
  std::error_code code;
  std::optional<std::string> bytes = platform::read_regular_file(*path, SMALL_CONFIG_MAX_BYTES, true, &error, &code);
  if (bytes) return bytes;
  // Only a missing file may pass as "no custom map". Other failures become errors, because
  // treating them as absent would show, and then save, bindings without the overrides.
  if (code && platform::is_no_entry(code)) return std::optional<std::string>();
  Error failed = fail(read_failed_text(*path, error, code));
  log_line("[keymap] " + failed.message);
  return failed;
}

// The caller must make sure that at + 4 does not pass the end, as nothing is checked here. Going
// through unsigned char keeps bytes of 0x80 and above from being sign-extended into the higher
// bits. The bytes 00 00 00 1E give 30.
std::uint32_t be32(std::string_view b, std::size_t at) {
  auto p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// Overwrites four bytes in place and leaves the length alone, so the code offsets of entries
// parsed earlier stay valid after a change. The caller checks the bounds here too.
void put_be32(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v >> 24);
  b[at + 1] = static_cast<char>(v >> 16);
  b[at + 2] = static_cast<char>(v >> 8);
  b[at + 3] = static_cast<char>(v);
}

// Reads a column as hexadecimal, with or without a 0x prefix: "0x1e" gives 1 * 16 + 14 = 30. The
// whole column has to be digits; a comma or other sign in it, or nothing left after the prefix,
// gives no value, and control_binding then treats that column as unbound.
std::optional<std::uint32_t> parse_column(std::string_view col) {
  while (col.substr(0, 2) == "0x") col.remove_prefix(2);
  while (col.substr(0, 2) == "0X") col.remove_prefix(2);
  if (!col.empty() && col.front() == '+') col.remove_prefix(1);
  if (col.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : col) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication and
    // the 64-bit sum cannot overflow, however long the column is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The pieces of one control's line up to the end of its mouse column. The strings are copies, but
// start and length are byte offsets into the searched text and go stale once that text is edited.
struct LineMatch {
  std::size_t start;  // of the whole match
  std::size_t length;
  std::string prefix;  // group 1: the name and the whitespace after it
  std::string keyboard;
  std::string gap;  // group 3
  std::string mouse;
};

// Finds the first line that begins with the control's name and has two columns after it. The save
// puts the prefix and gap back unchanged, which keeps the file's own spacing.
std::optional<LineMatch> find_control_line(std::string_view text, const std::string& name) {
  RE2::Options options;
  // Latin-1 makes one byte one character, so text that is not valid UTF-8 can still be matched and
  // the offsets are byte offsets.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  RE2 re(control_line_regex(name), options);
  if (!re.ok()) return std::nullopt;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[5];
  if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, groups, 5)) return std::nullopt;
  return LineMatch{static_cast<std::size_t>(groups[0].data() - text.data()),
                   groups[0].size(),
                   std::string(groups[1].data(), groups[1].size()),
                   std::string(groups[2].data(), groups[2].size()),
                   std::string(groups[3].data(), groups[3].size()),
                   std::string(groups[4].data(), groups[4].size())};
}

std::string hex_column(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", value);
  return buf;
}

json error_result(const std::string& message) { return json{{"ok", false}, {"error", message}}; }

}  // namespace

// Built once on the first call, so the reference stays valid. The load walks this list and the
// save accepts no name outside it. A place in this list is not the control number of the custom
// map; that comes from control_index.
const std::vector<std::string>& control_names() {
  static const std::vector<std::string> names = {"Forward",
                                                 "Back",
                                                 "Strafe Left",
                                                 "Strafe Right",
                                                 "Left Attack/Block",
                                                 "Right Attack/Block",
                                                 "Activate",
                                                 "Ready Weapon",
                                                 "Tween Menu",
                                                 "Toggle POV",
                                                 "Jump",
                                                 "Sprint",
                                                 "Shout",
                                                 "Sneak",
                                                 "Run",
                                                 "Toggle Always Run",
                                                 "Auto-Move",
                                                 "Favorites",
                                                 "Journal",
                                                 "Pause",
                                                 "Quick Inventory",
                                                 "Quick Magic",
                                                 "Quick Stats",
                                                 "Quick Map"};
  return names;
}

std::optional<fs::path> game_controlmap_path() {
  fs::path game = effective_game_dir();
  if (game.empty()) return std::nullopt;
  return resolve_nocase(game, {"Data", "Interface", "Controls", "PC", "controlmap.txt"});
}

fs::path resource_controlmap_path() { return resources_dir() / "controlmap.txt"; }

std::optional<fs::path> custom_controlmap_path() {
  fs::path game = effective_game_dir();
  if (game.empty()) return std::nullopt;
  return resolve_nocase(game, {"ControlMap_Custom.txt"});
}

// Chooses the text that bindings are read from and that a save starts from. The launcher's map
// serves when no game folder is known or the look finds no map there. Once the game's map is
// found, a failed read is reported instead of falling back to the launcher's. Callers must check
// readable before using text.
BaseControlmap read_base_controlmap() {
  BaseControlmap base;
  fs::path source = resource_controlmap_path();
  if (std::optional<fs::path> game = game_controlmap_path()) {
    const platform::Look look = platform::look_at_path(*game);
    if (look.failed()) {
      // The game's own map may be there: the launcher's is neither read in its place nor, with
      // the player's keys, written over it.
      base.from_game = true;
      base.readable = false;
      base.error = look_failed(*game, look.error).message;
      log_line("[keymap] " + base.error);
      return base;
    }
    if (look.found()) {
      source = *game;
      base.from_game = true;
    }
  }
  std::string error;
  std::error_code code;
  std::optional<std::string> text =
      platform::read_regular_file(source, SMALL_CONFIG_MAX_BYTES, true, &error, &code);
  if (text) {
    base.text = std::move(*text);
  } else {
    base.readable = false;
    base.error = read_failed_text(source, error, code);
  }
  return base;
}

// Walks at most two records, each a type byte, a big-endian 16-bit length that includes these
// three header bytes, and a body. In a type 2 record the body is five-byte entries: a control
// number and a 32-bit code. A length of 13 leaves 10 bytes, so two entries, with codes at offsets
// 4 and 9 for a record at the start. A cut-off file yields the entries that are complete.
std::vector<CustomKeyEntry> parse_custom_controlmap(std::string_view bytes) {
  std::vector<CustomKeyEntry> entries;
  std::size_t pos = 0;
  for (int record = 0; record < 2; ++record) {
    if (bytes.size() - pos < 3) break;
    const auto type = static_cast<unsigned char>(bytes[pos]);
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[pos + 1])) << 8) |
                               static_cast<unsigned char>(bytes[pos + 2]);
    // A length shorter than the header cannot be valid, and a zero would leave pos where it is.
    if (length < 3) break;
    // Capping at the file's size keeps the entry loop in bounds, and keeps the subtraction at the
    // top of the loop from wrapping round.
    const std::size_t end = std::min(bytes.size(), pos + length);
    if (type == 2) {
      for (std::size_t e = pos + 3; e + 5 <= end; e += 5) {
        entries.push_back({record, static_cast<std::uint8_t>(bytes[e]), e + 1});
      }
    }
    // A record of another type is stepped over but still uses up a number, so a type 2 record
    // after it is record 1, the mouse.
    pos = end;
  }
  return entries;
}

// The four groups are the name with its whitespace, the keyboard column, the gap and the mouse
// column. The name is quoted so that its characters match literally, and the whitespace required
// after it stops "Run" from matching a longer word that starts the same way.
std::string control_line_regex(const std::string& name) {
  return "(?m)^(" + RE2::QuoteMeta(name) + "[ \\t]+)(\\S+)([ \\t]+)(\\S+)";
}

// Gives the number the custom map uses for a control: its zero-based position among the lines of
// the first block, with "//" lines not counted. If two comment lines come before "Forward" and
// "Back", these are 0 and 1. Adding or removing a line in that block would shift the numbers after
// it.
std::optional<std::uint8_t> control_index(std::string_view text, const std::string& name) {
  std::uint8_t counter = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    if (line.substr(0, 2) == "//") continue;
    // An empty or indented line ends the block; the carriage return covers an empty line with
    // Windows line endings. Controls further down have no number, so custom entries do not apply
    // to them.
    if (line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '\r')
      return std::nullopt;
    if (line.substr(0, line.find('\t')) == name) return counter;
    ++counter;
  }
  return std::nullopt;
}

// Takes both columns from the text, lets matching custom entries replace them, then reduces the
// pair to one number. Among several entries for the same column the last one wins. A control
// without a line in the text has no binding, even if the custom map has entries.
std::optional<std::uint32_t> control_binding(std::string_view text, const std::string& name,
                                             std::string_view custom,
                                             const std::vector<CustomKeyEntry>& entries) {
  std::optional<LineMatch> line = find_control_line(text, name);
  if (!line) return std::nullopt;
  std::optional<std::uint32_t> keyboard = parse_column(line->keyboard);
  std::optional<std::uint32_t> mouse = parse_column(line->mouse);
  if (std::optional<std::uint8_t> index = control_index(text, name)) {
    for (const CustomKeyEntry& entry : entries) {
      if (entry.control != *index || entry.code_offset + 4 > custom.size()) continue;
      (entry.record == 0 ? keyboard : mouse) = be32(custom, entry.code_offset);
    }
  }
  // The mouse is looked at first, so it wins when both columns hold a usable code: keyboard 0x1e
  // with mouse 0x1 gives 257, not 30.
  if (mouse && *mouse < 8) return 256 + *mouse;
  if (keyboard && *keyboard >= 1 && *keyboard <= 254) return *keyboard;
  return std::nullopt;
}

// Answers with ok, the path of the game's map, whether that map exists, and the keys. The path is
// given even when the file is not there yet; exists tells the two cases apart.
json game_hotkeys_load() {
  // A map that could not be read now is said so, never shown as every key unbound: the page's
  // next change would send that.
  BaseControlmap base = read_base_controlmap();
  if (!base.readable) return error_result(base.error);
  Result<std::optional<std::string>> custom_read = read_optional_bytes(custom_controlmap_path());
  if (!custom_read) return error_result(custom_read.error().message);
  std::string custom = custom_read.value().value_or("");
  std::vector<CustomKeyEntry> entries = parse_custom_controlmap(custom);
  json keys = json::object();
  for (const std::string& name : control_names()) {
    std::optional<std::uint32_t> code = control_binding(base.text, name, custom, entries);
    // A control whose line is there with no key is one the player freed: it stays free (0) and is
    // told apart from a control the map does not name, which the page shows with its default.
    if (code) keys[name] = *code;
    else keys[name] = find_control_line(base.text, name) ? json(0) : json(nullptr);
  }
  std::optional<fs::path> path = game_controlmap_path();
  return json{{"ok", true},
              {"path", path ? json(platform::utf8_of(*path)) : json(nullptr)},
              {"exists", base.from_game},
              {"keys", keys}};
}

// Applies the page's bindings to the text and custom maps in memory, then writes them. The text is
// written even if no binding changed, so a game folder without a map gets one made from the
// launcher's text.
json game_hotkeys_save(const json& keys) {
  // Lives until the function returns, so the reading, the changes and the writing all happen while
  // it is held.
  GameFolderSave saving;
  if (!saving.owns()) return error_result(translate("installer.busyWait"));
  std::optional<fs::path> target = game_controlmap_path();
  if (!target) return error_result(translate("settings.noSkyrimPath"));
  // With the copy chosen the key map is written into the copy alone; the folder then in use is it.
  if (Result<fs::path> game = game_dir_to_write(translate("installer.whatKeymap")); !game)
    return error_result(game.error().message);

  BaseControlmap base = read_base_controlmap();
  if (!base.readable) return error_result(base.error);
  // Writing an empty key map would unbind every control in the game.
  if (base.text.empty()) {
    const fs::path source = base.from_game ? *target : resource_controlmap_path();
    return error_result(platform::utf8_of(source) + ": " +
                        std::make_error_code(std::errc::no_message_available).message());
  }

  std::optional<fs::path> custom_path = custom_controlmap_path();
  Result<std::optional<std::string>> custom_read = read_optional_bytes(custom_path);
  if (!custom_read) return error_result(custom_read.error().message);
  std::optional<std::string> custom = std::move(custom_read).value();
  // A working copy to edit; custom itself still records whether the file existed.
  std::string custom_bytes = custom.value_or("");
  std::vector<CustomKeyEntry> entries = parse_custom_controlmap(custom_bytes);
  bool custom_changed = false;

  std::string text = std::move(base.text);
  const std::vector<std::string>& names = control_names();
  if (keys.is_object()) {
    for (const auto& [name, value] : keys.items()) {
      // Skips the null that the load sends for a control the map does not name. Its 0 for a freed
      // control falls outside both ranges below, so sending loaded values back leaves such lines
      // alone.
      if (!value.is_number_integer()) continue;
      if (std::find(names.begin(), names.end(), name) == names.end()) continue;
      const std::int64_t code =
          value.is_number_unsigned()
              ? static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1u << 20))
              : value.get<std::int64_t>();
      std::uint32_t key_code;
      std::uint32_t mouse_code;
      // A control gets a key or a mouse button, not both: 257 becomes mouse code 1 with the
      // keyboard unbound, and 30 becomes key 30 with the mouse unbound. Clearing the other column
      // matters because a leftover mouse code would win over the new key.
      if (code >= 256 && code <= 263) {
        key_code = UNBOUND;
        mouse_code = static_cast<std::uint32_t>(code - 256);
      } else if (code >= 1 && code <= 254) {
        key_code = static_cast<std::uint32_t>(code);
        mouse_code = UNBOUND;
      } else {
        continue;
      }

      // Resolved from the edited text and bytes, so the comparison sees changes made earlier in
      // this loop. Custom entries are touched only when the effective binding differs from the
      // requested one.
      std::optional<std::uint32_t> current = control_binding(text, name, custom_bytes, entries);
      if (current != std::optional<std::uint32_t>(static_cast<std::uint32_t>(code))) {
        if (std::optional<std::uint8_t> index = control_index(text, name)) {
          for (const CustomKeyEntry& entry : entries) {
            if (entry.control != *index || entry.code_offset + 4 > custom_bytes.size()) continue;
            // Existing entries are updated because they would otherwise go on overriding the new
            // text. No entry is added: a column without one is taken from the text line rewritten
            // below.
            put_be32(custom_bytes, entry.code_offset, entry.record == 0 ? key_code : mouse_code);
            custom_changed = true;
          }
        }
      }

      // Searched again for each control, since an earlier replacement may have changed the text's
      // length and moved the lines after it. Whatever follows the mouse column lies outside the
      // match and is kept.
      if (std::optional<LineMatch> line = find_control_line(text, name)) {
        std::string replacement = line->prefix + (key_code == UNBOUND ? "0xff" : hex_column(key_code)) +
                                  line->gap + (mouse_code == UNBOUND ? "0xff" : hex_column(mouse_code));
        text.replace(line->start, line->length, replacement);
      }
    }
  }

  // The files keep their mode; a link inside the game folder or its Data folder (the Data folder
  // itself is often a link to another drive) is written through, and the file's folders are made
  // once the path is known to stay there.
  const fs::path game = effective_game_dir();
  const std::vector<fs::path> roots{game, resolve_nocase(game, {"Data"})};
  if (Status written = rewrite_file_keeping(*target, text, roots); !written)
    return error_result(written.error().message);
  // A custom map that was absent is not created, and one without a changed entry is not rewritten.
  if (custom && custom_changed) {
    if (Status written = rewrite_file_keeping(*custom_path, custom_bytes, roots); !written) {
      return error_result(written.error().message);
    }
  }
  return json{{"ok", true}, {"path", platform::utf8_of(*target)}};
}

}  // namespace tolvane
