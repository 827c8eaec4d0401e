#include "game/ini.hpp"

#include <algorithm>
#include <system_error>

#include "core/events.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "game/text.hpp"
#include "platform/code_page.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/safe_read.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// The section a trimmed line opens, as the game's profile reader takes it: a line starting with
// "[" names the text up to its last "]", and whatever follows that "]" (a comment) is no part of
// it. A line without a "]" opens no section.
std::optional<std::string_view> section_of(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  const std::size_t close = trimmed.rfind(']');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  return trimmed.substr(1, close - 1);
}

constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";

std::string_view strip_trailing_cr(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct Wanted {
  std::string key;  // as given
  std::string value;
};

struct EditTables {
  std::unordered_map<std::string, std::unordered_map<std::string, Wanted>> wanted;
  std::unordered_map<std::string, std::vector<std::string>> pending;
};

EditTables build_tables(const IniEdits& edits) {
  EditTables t;
  for (const IniEdit& group : edits) {
    std::string section = lower_unicode(group.section);
    // A later group of the same section replaces the earlier one whole.
    auto& wanted = t.wanted[section];
    auto& pending = t.pending[section];
    wanted.clear();
    pending.clear();
    for (const auto& [key, value] : group.entries) {
      std::string lk = lower_unicode(key);
      wanted[lk] = Wanted{key, value};
      // Each key is inserted once, with the value of its last entry.
      if (std::find(pending.begin(), pending.end(), lk) == pending.end()) pending.push_back(lk);
    }
  }
  return t;
}

void insert_pending(std::vector<std::string>& out, EditTables& t, const std::string& section) {
  auto w = t.wanted.find(section);
  auto p = t.pending.find(section);
  if (w == t.wanted.end() || p == t.pending.end()) return;
  std::size_t at = 0;
  for (std::size_t i = out.size(); i > 0; --i) {
    if (!trim_unicode(out[i - 1]).empty()) {
      at = i;
      break;
    }
  }
  std::vector<std::string> lines;
  for (const std::string& key : p->second) {
    const Wanted& entry = w->second.at(key);
    lines.push_back(entry.key + "=" + entry.value);
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), lines.begin(), lines.end());
  p->second.clear();
}

// A file marked as UTF-16 whose bytes end in the middle of a character: no program can read it
// whole, so nothing is shown from it or written into it, and closing programs would not help.
Error not_text(const fs::path& path) {
  return fail(translate("game.iniNotText", {{"file", platform::utf8_of(path)}}));
}

}  // namespace

IniDocument ini_parse(std::string_view text) {
  if (text.starts_with(UTF8_MARK)) text.remove_prefix(UTF8_MARK.size());
  IniDocument doc;
  std::string current;
  doc.sections[current];
  bool any_key_in_root = false;
  // The reader answers every key from the first section of a name: a later one of the same name
  // is never read.
  bool repeated = false;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim_unicode(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (std::optional<std::string_view> name = section_of(line)) {
      current = lower_unicode(*name);
      repeated = !doc.sections.try_emplace(current).second && !(current.empty() && !any_key_in_root);
      continue;
    }
    if (repeated) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key = lower_unicode(trim_unicode(line.substr(0, eq)));
    std::string value(trim_unicode(line.substr(eq + 1)));
    if (current.empty()) any_key_in_root = true;
    doc.sections[current].emplace(std::move(key), std::move(value));
  }
  // The "" section exists only when something stood before the first header.
  if (!any_key_in_root) {
    auto it = doc.sections.find("");
    if (it != doc.sections.end() && it->second.empty()) doc.sections.erase(it);
  }
  return doc;
}

Result<IniDocument> ini_load(const fs::path& path) {
  std::string error;
  std::error_code code;
  std::optional<std::string> text = platform::read_regular_file(path, SMALL_CONFIG_MAX_BYTES, true, &error, &code);
  // The read's own error decides: no second look that might say something else.
  if (!text && code && platform::is_no_entry(code)) return IniDocument{};
  std::optional<GameText> decoded;
  if (text) decoded = decode_game_text(*text);
  if (decoded) return ini_parse(decoded->text);
  Error failed = text ? not_text(path)
                      : fail(translate("game.iniUnread", {{"file", platform::utf8_of(path)}, {"error", error}}));
  log_line("[ini] " + failed.message);
  return failed;
}

IniDocument ini_read(const fs::path& path) {
  Result<IniDocument> doc = ini_load(path);
  return doc ? std::move(doc).value() : IniDocument{};
}

std::optional<std::string> ini_get(const IniDocument& doc, std::string_view section, std::string_view key) {
  auto s = doc.sections.find(lower_unicode(section));
  if (s == doc.sections.end()) return std::nullopt;
  auto k = s->second.find(lower_unicode(key));
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

std::string ini_apply_edits(std::string_view text, const IniEdits& edits) {
  const char* eol = "\r\n";
  if (text.find("\r\n") == std::string_view::npos && text.find('\n') != std::string_view::npos) eol = "\n";

  std::vector<std::string_view> lines = split_lines(text);
  for (auto& line : lines) line = strip_trailing_cr(line);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();

  EditTables t = build_tables(edits);
  std::vector<std::string> out;
  out.reserve(lines.size() + 8);
  std::string current;
  // Keys are set in the first section of each name, the one the game reads; a repeated section
  // is kept as it stands.
  std::vector<std::string> seen{""};
  bool repeated = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The mark stays before the first line, never inside a line of its own.
    if (i == 0 && line.starts_with(UTF8_MARK)) line.remove_prefix(UTF8_MARK.size());
    std::string_view trimmed = trim_unicode(line);
    if (std::optional<std::string_view> name = section_of(trimmed)) {
      if (!repeated) insert_pending(out, t, current);
      current = lower_unicode(*name);
      repeated = std::find(seen.begin(), seen.end(), current) != seen.end();
      if (!repeated) seen.push_back(current);
      out.emplace_back(lines[i]);
      continue;
    }
    std::size_t eq = trimmed.find('=');
    if (!repeated && eq != std::string_view::npos && eq > 0) {
      std::string_view key = trim_unicode(trimmed.substr(0, eq));
      std::string lk = lower_unicode(key);
      auto section = t.wanted.find(current);
      if (section != t.wanted.end()) {
        auto wanted = section->second.find(lk);
        if (wanted != section->second.end()) {
          const bool marked = i == 0 && lines[i].starts_with(UTF8_MARK);
          out.push_back((marked ? std::string(UTF8_MARK) : std::string()) + std::string(key) + "=" + wanted->second.value);
          auto& pending = t.pending[current];
          pending.erase(std::remove(pending.begin(), pending.end(), lk), pending.end());
          continue;
        }
      }
    }
    out.emplace_back(lines[i]);
  }
  if (!repeated) insert_pending(out, t, current);

  std::vector<std::string> appended;
  for (const IniEdit& group : edits) {
    std::string section = lower_unicode(group.section);
    if (std::find(appended.begin(), appended.end(), section) != appended.end()) continue;
    appended.push_back(section);
    auto p = t.pending.find(section);
    if (p == t.pending.end() || p->second.empty()) continue;
    if (!out.empty() && !trim_unicode(out.back()).empty()) out.emplace_back();
    out.push_back("[" + group.section + "]");
    insert_pending(out, t, section);
  }

  std::string result;
  for (const std::string& line : out) {
    result += line;
    result += eol;
  }
  return result;
}

Status ini_write_values(const fs::path& path, const IniEdits& edits) {
  // Each section, key and value is one line of the file: a line break in one would write lines
  // nobody asked for. Nothing is written then.
  const auto one_line = [](std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  };
  for (const IniEdit& group : edits) {
    for (const auto& [key, value] : group.entries) {
      if (!one_line(group.section) || !one_line(key) || !one_line(value))
        return fail(translate("game.iniControl", {{"file", platform::utf8_of(path)},
                                                  {"key", visible_controls(group.section + "/" + key)}}));
    }
  }
  // Only where nothing is there does the file start empty. Writing the edited keys alone over a
  // file that could not be looked at or read would lose the player's settings. A link that leads
  // nowhere is nothing here: the write refuses it in its own words.
  std::error_code ec;
  const platform::Look look = platform::look_at_path(path);
  if (look.failed()) {
    Error error = look_failed(path, look.error);
    log_line("[ini] " + error.message);
    return error;
  }
  // The file is written back in its own encoding: a mark stays, UTF-16 stays UTF-16, and a file
  // in the code page keeps its bytes, the edited lines written in that code page too.
  GameText as;
  if (look.found()) {
    Result<std::string> read = read_regular_file(path, SMALL_CONFIG_MAX_BYTES);
    if (!read) return read.error();
    std::optional<GameText> decoded = decode_game_text(read.value());
    if (!decoded) {
      Error error = not_text(path);
      log_line("[ini] " + error.message);
      return error;
    }
    as = std::move(*decoded);
  }
  std::string bad_line;
  std::optional<std::string> bytes = encode_game_text(ini_apply_edits(as.text, edits), as, &bad_line);
  if (!bytes) {
    Error error = fail(translate("game.iniCodePage", {{"file", platform::utf8_of(path)},
                                                       {"line", visible_controls(bad_line)},
                                                       {"page", std::to_string(platform::game_code_page())}}));
    log_line("[ini] " + error.message);
    return error;
  }
  if (path.has_parent_path()) {
    platform::make_folders(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  // The file keeps its mode; a link to a file in the same folder, the game or the profile is
  // written through (the link stays), one leading elsewhere is refused.
  return rewrite_file_keeping(path, *bytes, {path.parent_path(), effective_game_dir(), mo2_profile_dir()});
}

void add_ini_edit(IniEdits& edits, std::string_view section, std::string_view key, std::string_view value) {
  for (IniEdit& group : edits) {
    if (!iequals_ascii(group.section, section)) continue;
    auto& entries = group.entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const auto& entry) { return iequals_ascii(entry.first, key); }),
                  entries.end());
    entries.emplace_back(std::string(key), std::string(value));
    return;
  }
  edits.push_back(IniEdit{std::string(section), {{std::string(key), std::string(value)}}});
}

}  // namespace tolvane
