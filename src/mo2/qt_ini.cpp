/*
 * Writes ini values, keys and sections with Qt's escapes and reads them back. On the writing side
 * qt_ini_text, qt_ini_bytes and qt_ini_list pass their values through escaped. On the reading side
 * qt_ini_entries splits a text into raw entries, and qt_ini_read takes one raw value through
 * cut_comment, unescape_list and value_of. Reading works in UTF-16 units, because the escapes name
 * such units, and returns to UTF-8 at the end. qt_ini_read_text joins the two sides by writing
 * again what it has read and comparing the bytes.
 */
#include "mo2/qt_ini.hpp"

#include <cstdio>

#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "game/text.hpp"

namespace tolvane {

namespace {

bool is_hex_digit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The -1 for anything but a hex digit is what ends an escape in unescape_list and refuses one in
// qt_ini_read_key.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower_hex(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%x", value);
  return buf;
}

// Qt's string escaper over the value's characters. For a text the characters from 0x80 up are
// UTF-8 bytes passed through as they are (none is a hex digit, so byte by byte equals Qt's
// character by character); for a byte array each such byte is an escape.
std::string escaped(std::string_view value, bool as_bytes) {
  std::string out;
  bool needs_quotes = false;
  bool escape_next_if_digit = false;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Outside quotes these would start a comment, split a list or look like the end of a key.
    if (c == ';' || c == ',' || c == '=') needs_quotes = true;
    // Qt reads every hex digit after `\x` into the one escape: a digit right after one is escaped.
    if (escape_next_if_digit && is_hex_digit(c)) {
      // The flag stays set, so a whole run of digits is escaped: byte 1 followed by "ab" gives
      // \x1\x61\x62, where plain letters would be read back as the single escape \x1ab.
      out += "\\x" + lower_hex(c);
      continue;
    }
    escape_next_if_digit = false;
    switch (c) {
      // The reader takes \0 as the start of an octal escape, so a digit after it needs the same
      // care.
      case '\0': out += "\\0"; escape_next_if_digit = true; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"':
      case '\\':
        out += '\\';
        out += ch;
        break;
      default:
        // 0x7f is escaped in a byte array only; in a text it passes through like the bytes above
        // it.
        if (c <= 0x1f || (c >= 0x7f && as_bytes)) {
          out += "\\x" + lower_hex(c);
          escape_next_if_digit = true;
        } else {
          out += ch;
        }
    }
  }
  // The reader trims blanks at either end of an unquoted value, so a value that starts or ends
  // with a space is quoted to keep it.
  if (needs_quotes || (!out.empty() && (out.front() == ' ' || out.back() == ' '))) out = '"' + out + '"';
  return out;
}

// UTF-8 onto UTF-16 units; a byte that starts no valid sequence is one U+FFFD, as Qt's decoder
// gives it.
void append_utf8(std::u16string& out, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8_at(bytes, i);
    if (c.len == 0) {
      out += u'\xFFFD';
      ++i;
      continue;
    }
    if (c.cp >= 0x10000) {
      // A code point above 0xFFFF becomes a surrogate pair. For U+1F600 the rest is 0xF600: its
      // upper bits 0x3D give 0xD83D, its lower ten bits 0x200 give 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((c.cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c.cp - 0x10000) & 0x3ff));
    } else {
      out += static_cast<char16_t>(c.cp);
    }
    i += c.len;
  }
}

// UTF-16 units as UTF-8; a lone surrogate is U+FFFD.
std::string utf8_of_units(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end falls
    // to the lone surrogate branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      put_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put_utf8(out, 0xFFFD);
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

// Qt's conversion of a read string to its value: `@ByteArray(…)` holds bytes (each character
// taken as Latin-1), `@String(…)` a text, `@@` a text starting with one `@`.
QtIniValue value_of(std::u16string_view s) {
  QtIniValue v;
  if (!s.empty() && s.front() == u'@') {
    if (s.back() == u')') {
      if (s.starts_with(u"@ByteArray(")) {
        v.kind = QtIniValue::Kind::Bytes;
        // The prefix is 11 units long and the closing bracket one more, hence the 12:
        // "@ByteArray(ab)" has 14 units and leaves 2. A unit above 0xff fits no byte and becomes
        // "?".
        for (const char16_t u : s.substr(11, s.size() - 12)) v.text += static_cast<char>(u <= 0xff ? u : u'?');
        return v;
      }
      if (s.starts_with(u"@String(")) {
        v.text = utf8_of_units(s.substr(8, s.size() - 9));
        return v;
      }
      if (s == u"@Invalid()") return v;
    }
    // Drops just the first @, undoing the doubling of qt_ini_text: "@@name" is the text "@name".
    // Any other form starting with @ falls through and is taken as it stands.
    if (s.starts_with(u"@@")) {
      v.text = utf8_of_units(s.substr(1));
      return v;
    }
  }
  v.text = utf8_of_units(s);
  return v;
}

// Where Qt's line reader ends a value: at a `;` outside quotes (a `\` hides the character after it).
std::string_view cut_comment(std::string_view raw) {
  bool in_quotes = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      ++i;
    } else if (raw[i] == '"') {
      in_quotes = !in_quotes;
    } else if (raw[i] == ';' && !in_quotes) {
      return raw.substr(0, i);
    }
  }
  return raw;
}

// Qt's reader of a value's text: quotes, escapes, and `,` outside quotes making a list.
bool unescape_list(std::string_view str, std::u16string& cur, std::vector<std::u16string>& items) {
  static constexpr char kEscapes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'},
                                         {'v', '\v'}, {'"', '"'},  {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
  bool is_list = false, in_quotes = false, cur_quoted = false;
  size_t i = 0;
  const size_t n = str.size();
  auto skip_spaces = [&] {
    while (i < n && (str[i] == ' ' || str[i] == '\t')) ++i;
  };
  // chop never shortens cur below this length, because blanks up to there came from quotes or an
  // escape and belong to the value. An "a", the escape \t and two plain spaces end as "a" and the
  // tab: the limit is 2 when the spaces arrive.
  size_t chop_limit = 0;
  auto chop = [&] {
    while (cur.size() > chop_limit && (cur.back() == u' ' || cur.back() == u'\t')) cur.pop_back();
  };
  // Qt leaves trailing blanks in place when the text ends inside an escape.
  bool ended_in_escape = false;
  skip_spaces();
  chop_limit = cur.size();
  while (i < n && !ended_in_escape) {
    const char c = str[i];
    if (c == '\\') {
      ++i;
      if (i >= n) {
        ended_in_escape = true;
        break;
      }
      const char e = str[i++];
      bool simple = false;
      for (const auto& pair : kEscapes) {
        if (e == pair[0]) {
          cur += static_cast<char16_t>(pair[1]);
          simple = true;
          break;
        }
      }
      if (simple) {
        chop_limit = cur.size();
        continue;
      }
      const bool hex = e == 'x';
      const bool oct = e >= '0' && e <= '7';
      if (hex && i >= n) {
        ended_in_escape = true;
        break;
      }
      if ((hex && hex_value(str[i]) >= 0) || oct) {
        // An octal escape has already consumed its first digit as e, so the value starts from it;
        // after \x it starts from 0.
        char16_t value = oct ? static_cast<char16_t>(e - '0') : 0;
        while (i < n) {
          const int d = hex ? hex_value(str[i]) : (str[i] >= '0' && str[i] <= '7' ? str[i] - '0' : -1);
          if (d < 0) break;
          // Cut to 16 bits at each digit, so a long run keeps its last four hex digits: \x12345
          // gives 0x2345.
          value = static_cast<char16_t>((value << (hex ? 4 : 3)) + d);
          ++i;
        }
        cur += value;
        if (i >= n) ended_in_escape = true;
        chop_limit = cur.size();
        continue;
      }
      // Reached by a backslash before a line break, which joins the two lines (a CR LF pair counts
      // as one break), and by an unknown escape, which is dropped together with its letter.
      if ((e == '\n' || e == '\r') && i < n && (str[i] == '\n' || str[i] == '\r') && str[i] != e) ++i;
      chop_limit = cur.size();
      continue;
    }
    if (c == '"') {
      ++i;
      // An item that had quotes is not chopped when it ends, so the blanks inside " a " survive.
      cur_quoted = true;
      in_quotes = !in_quotes;
      if (!in_quotes) {
        skip_spaces();
        chop_limit = cur.size();
      }
      continue;
    }
    if (c == ',' && !in_quotes) {
      // An unquoted item loses its trailing blanks here and the next one its leading blanks below,
      // so "a , b" gives "a" and "b". After a final comma the last item is empty.
      if (!cur_quoted) chop();
      is_list = true;
      items.push_back(cur);
      cur.clear();
      cur_quoted = false;
      ++i;
      skip_spaces();
      chop_limit = 0;
      continue;
    }
    // Starts one past i, because the character at i may be a comma inside quotes, which is plain
    // text here; this also makes every turn move forward.
    size_t j = i + 1;
    while (j < n && str[j] != '\\' && str[j] != '"' && str[j] != ',') ++j;
    append_utf8(cur, str.substr(i, j - i));
    i = j;
  }
  if (!ended_in_escape && !cur_quoted) chop();
  if (is_list) items.push_back(cur);
  return is_list;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string qt_ini_text(std::string_view text) {
  std::string value(text);
  // Tested before the leading @, because the wrapper already covers that case: value_of takes the
  // inside of @String(...) as it is, so a doubled @ there would stay doubled.
  if (value.find('\0') != std::string::npos) {
    value = "@String(" + value + ")";
  } else if (value.starts_with('@')) {
    value.insert(value.begin(), '@');
  }
  return escaped(value, false);
}

// The wrapper is added before escaping, so quotes, when needed, enclose the whole @ByteArray(...)
// form as value_of expects.
std::string qt_ini_bytes(std::string_view bytes) {
  return escaped("@ByteArray(" + std::string(bytes) + ")", true);
}

std::string qt_ini_list(const std::vector<std::string>& items) {
  if (items.empty()) return "@Invalid()";
  std::string out;
  // Each item is escaped by itself, so a comma inside one is quoted while the separators are not:
  // the items "a,b" and "c" give "a,b", c with quotes around the first. A single item has no
  // separator and reads back as a plain value, not a list.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + qt_ini_text(items[i]);
  return out;
}

std::string qt_ini_key(std::string_view key) {
  std::u16string units;
  append_utf8(units, key);
  std::string out;
  for (const char16_t u : units) {
    // A slash parts group and key and is written as a backslash; a real backslash takes the
    // percent form %5C, so the two stay apart. "My list/1" becomes My%20list\1.
    if (u == u'/') {
      out += '\\';
    } else if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
               u == u'-' || u == u'.') {
      out += static_cast<char>(u);
    } else {
      char buf[8];
      // Two digits up to 0xFF, four after %U above that. A character outside the 16-bit range is
      // two units and so two escapes: U+1F600 gives %UD83D%UDE00.
      if (u <= 0xff)
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(u));
      else
        std::snprintf(buf, sizeof buf, "%%U%04X", static_cast<unsigned>(u));
      out += buf;
    }
  }
  return out;
}

// The section name is written as it is given, without qt_ini_key, so a caller passes one that
// needs no escaping.
std::string qt_ini_section(std::string_view section,
                           const std::vector<std::pair<std::string, std::string>>& texts) {
  std::string out = "[" + std::string(section) + "]\r\n";
  for (const auto& [key, value] : texts) out += qt_ini_key(key) + "=" + qt_ini_text(value) + "\r\n";
  return out;
}

QtIniValue qt_ini_read(std::string_view raw) {
  std::u16string cur;
  std::vector<std::u16string> items;
  if (!unescape_list(cut_comment(raw), cur, items)) return value_of(cur);
  QtIniValue v;
  v.kind = QtIniValue::Kind::List;
  // Each item is converted on its own, @ forms included, but only its text is kept: whether it was
  // bytes or text is lost.
  for (const auto& item : items) {
    const QtIniValue one = value_of(item);
    v.items.push_back(one.text);
  }
  return v;
}

std::string qt_ini_read_key(std::string_view raw) {
  std::u16string units;
  append_utf8(units, raw);
  std::u16string out;
  size_t i = 0;
  while (i < units.size()) {
    const char16_t c = units[i];
    if (c == u'\\') {
      out += u'/';
      ++i;
      continue;
    }
    // A percent sign at the very end has no digits to read and stands for itself.
    if (c != u'%' || i + 1 == units.size()) {
      out += c;
      ++i;
      continue;
    }
    size_t first = i + 1;
    size_t digits = 2;
    if (units[i + 1] == u'U') {
      ++first;
      digits = 4;
    }
    unsigned value = 0;
    bool ok = first + digits <= units.size();
    for (size_t k = 0; ok && k < digits; ++k) {
      const char16_t d = units[first + k];
      // Units from 0x80 up are refused before the cast to char, which would cut them down: 0x0141
      // would become 0x41 and pass for the digit A.
      const int h = d < 0x80 ? hex_value(static_cast<char>(d)) : -1;
      if (h < 0) ok = false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    // A malformed escape keeps its percent sign, and what follows is read as ordinary text: "%zz"
    // stays "%zz".
    if (!ok) {
      out += u'%';
      ++i;
      continue;
    }
    out += static_cast<char16_t>(value);
    i = first + digits;
  }
  return utf8_of_units(out);
}

// The decoded value counts only if writing it again gives the same bytes; otherwise the trimmed
// raw text is the value. A plain C:\Mods decodes to "C:ods", because \M is an unknown escape, and
// that is written back differently, so the answer is C:\Mods as it stands.
std::string qt_ini_read_text(std::string_view raw) {
  const std::string_view as_written = trim_blanks(raw);
  const QtIniValue v = qt_ini_read(raw);
  switch (v.kind) {
    case QtIniValue::Kind::Text:
      if (qt_ini_text(v.text) == as_written) return v.text;
      break;
    case QtIniValue::Kind::Bytes:
      if (qt_ini_bytes(v.text) == as_written) return v.text;
      break;
    case QtIniValue::Kind::List:
      if (qt_ini_list(v.items) == as_written) {
        std::string joined;
        for (size_t i = 0; i < v.items.size(); ++i) joined += (i ? ", " : "") + v.items[i];
        return joined;
      }
      break;
  }
  return std::string(as_written);
}

std::vector<QtIniEntry> qt_ini_entries(std::string_view text) {
  std::vector<QtIniEntry> out;
  std::string section;
  // Skips a UTF-8 byte order mark, which would otherwise become part of the first section or key
  // name. The offsets stored in the entries still count it.
  size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (pos < text.size()) {
    // Qt ends a line at a line feed or a carriage return alike (CR LF counts once).
    const size_t nl = text.find_first_of("\r\n", pos);
    const size_t content_end = nl == std::string_view::npos ? text.size() : nl;
    const size_t start = pos;
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && text[nl] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    std::string_view line = text.substr(start, content_end - start);
    const size_t lead = line.find_first_not_of(" \t\r");
    if (lead == std::string_view::npos) continue;
    line.remove_prefix(lead);
    if (line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // Without a closing bracket the rest of the line is the name.
      const std::string_view name = trim_blanks(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      // Qt keeps keys that have no group under [General], so that section's name is empty here;
      // [%General] is how it writes a group really called General.
      if (iequals_ascii(name, "general"))
        section.clear();
      else if (iequals_ascii(name, "%general"))
        section = std::string(name.substr(1));
      else
        section = qt_ini_read_key(name);
      continue;
    }
    // Finds the = that ends the key: one inside quotes or after a backslash does not count, and a
    // comment sign outside quotes ends the search. A line without such a sign gives no entry.
    bool in_quotes = false;
    size_t eq = std::string_view::npos;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        in_quotes = !in_quotes;
      } else if (line[i] == ';' && !in_quotes) {
        break;
      } else if (line[i] == '=' && !in_quotes) {
        eq = i;
        break;
      }
    }
    if (eq == std::string_view::npos) continue;
    // The value stays raw, with its blanks and any comment, for qt_ini_read to take apart. The two
    // offsets span the line without its line break.
    out.push_back({section, qt_ini_read_key(trim_blanks(line.substr(0, eq))), std::string(line.substr(eq + 1)), start,
                   content_end});
  }
  return out;
}

// When a key occurs more than once, the first occurrence is the one returned.
std::optional<QtIniEntry> qt_ini_find(std::string_view text, std::string_view section, std::string_view key) {
  for (auto& e : qt_ini_entries(text))
    if (iequals_ascii(e.section, section) && iequals_ascii(e.key, key)) return std::move(e);
  return std::nullopt;
}

// Gives nothing when the text can be written, else a finished message naming the problem.
std::optional<std::string> qt_ini_unwritable(std::string_view text) {
  if (!is_valid_utf8(text)) {
    std::u16string units;
    // The round trip through UTF-16 turns each undecodable byte into U+FFFD, so the message itself
    // is valid UTF-8.
    append_utf8(units, text);
    return translate("mo2.iniNotUnicode", {{"path", utf8_of_units(units)}});
  }
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    // Only codes below 0x20 are refused, and the first one found is named: a tab is shown as
    // U+0009.
    if (code >= 0x20) continue;
    char shown[8];
    std::snprintf(shown, sizeof shown, "U+%04X", code);
    return translate("mo2.iniControl", {{"path", visible_controls(text)}, {"char", shown}});
  }
  return std::nullopt;
}

}  // namespace tolvane
