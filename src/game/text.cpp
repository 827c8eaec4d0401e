/*
 * Turns the bytes of a game text file into UTF-8 and back, and holds the UTF-8 scanning that the
 * trimming and lower-casing share. Decoding picks an encoding from the byte-order mark or from
 * UTF-8 validity and, where conversion could lose something, stores the bytes of the lines it
 * decodes. Encoding needs that same GameText: it writes the mark, then takes stored bytes for
 * known lines and converts the others. The plugin name checks rest on a round trip through the
 * game's code page. Scanning goes through decode_utf8_at, whose length of 0 leaves each caller to
 * choose between refusing, replacing and keeping a bad byte.
 */
#include "game/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "core/files.hpp"
#include "platform/code_page.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

// The zero-width characters U+200B and U+FEFF are not in this set, so trim_unicode keeps them as
// text.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";

bool utf16(TextEncoding e) { return e == TextEncoding::Utf16Le || e == TextEncoding::Utf16Be; }

// One UTF-16 unit of the file at byte pos.
char16_t unit_at(std::string_view bytes, std::size_t pos, bool little) {
  // The caller guarantees that pos + 1 is inside bytes. Going through unsigned char stops a byte
  // of 0x80 or more from being sign-extended into the other half. The bytes 41 00 give 0x0041 when
  // little and 0x4100 otherwise.
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  const auto b1 = static_cast<unsigned char>(bytes[pos + 1]);
  return static_cast<char16_t>(little ? (b0 | (b1 << 8)) : ((b0 << 8) | b1));
}

void put_unit(std::string& out, char16_t unit, bool little) {
  const char lo = static_cast<char>(unit & 0xFF);
  const char hi = static_cast<char>(unit >> 8);
  out += little ? lo : hi;
  out += little ? hi : lo;
}

// UTF-16 bytes (an even count) as UTF-8; a lone surrogate becomes U+FFFD, as the reader's does.
std::string utf8_of_utf16(std::string_view bytes, bool little) {
  std::string out;
  for (std::size_t pos = 0; pos + 1 < bytes.size(); pos += 2) {
    char32_t cp = unit_at(bytes, pos, little);
    // A high surrogate counts only with a low one right after it; pos + 3 must exist because the
    // second unit takes two more bytes.
    if (cp >= 0xD800 && cp <= 0xDBFF && pos + 3 < bytes.size()) {
      const char16_t low = unit_at(bytes, pos + 2, little);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 skips the
        // low half, which would otherwise be read again as a lone surrogate.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos += 2;
      }
    }
    // A joined pair is at least 0x10000 by now, so only unpaired halves are caught here.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    put_utf8(out, cp);
  }
  return out;
}

// The reverse of utf8_of_utf16, but strict: one invalid UTF-8 byte fails the whole text instead of
// becoming U+FFFD.
std::optional<std::string> utf16_of_utf8(std::string_view text, bool little) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char d = decode_utf8_at(text, pos);
    if (d.len == 0) return std::nullopt;
    // Values past 16 bits need two units: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits
    // give D83D and lower ten DE00.
    if (d.cp >= 0x10000) {
      put_unit(out, static_cast<char16_t>(0xD800 + ((d.cp - 0x10000) >> 10)), little);
      put_unit(out, static_cast<char16_t>(0xDC00 + ((d.cp - 0x10000) & 0x3FF)), little);
    } else {
      put_unit(out, static_cast<char16_t>(d.cp), little);
    }
    pos += d.len;
  }
  return out;
}

// One line's text (no line end) in the encoding.
std::optional<std::string> encode_line(std::string_view line, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8:
    case TextEncoding::Utf8Marked:
      // UTF-8 needs no conversion, only a check, so a new line with broken bytes is refused rather
      // than written.
      return is_valid_utf8(line) ? std::optional<std::string>(line) : std::nullopt;
    case TextEncoding::CodePage:
      return platform::to_game_code_page(line);
    case TextEncoding::Utf16Le:
    case TextEncoding::Utf16Be:
      return utf16_of_utf8(line, encoding == TextEncoding::Utf16Le);
  }
  return std::nullopt;
}

// Unlike encode_line this cannot fail, so what it replaces is lost from the text; decode_game_text
// stores the raw line beside the result for that reason.
std::string decode_line(std::string_view bytes, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8:
      return std::string(bytes);
    case TextEncoding::Utf8Marked: {
      // Bytes that are no UTF-8 read as U+FFFD, as the reader's UTF-8 decoding makes them.
      std::string out;
      for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Char d = decode_utf8_at(bytes, pos);
        put_utf8(out, d.len ? d.cp : 0xFFFD);
        // A bad byte advances by one, which keeps the loop moving and gives each such byte its own
        // U+FFFD.
        pos += d.len ? d.len : 1;
      }
      return out;
    }
    case TextEncoding::CodePage:
      return platform::from_game_code_page(bytes);
    case TextEncoding::Utf16Le:
    case TextEncoding::Utf16Be:
      return utf8_of_utf16(bytes, encoding == TextEncoding::Utf16Le);
  }
  return std::string();
}

// The line end as the encoding writes it.
std::string encoded_char(char c, TextEncoding encoding) {
  if (!utf16(encoding)) return std::string(1, c);
  std::string out;
  put_unit(out, static_cast<char16_t>(c), encoding == TextEncoding::Utf16Le);
  return out;
}

}  // namespace

// Marks are tested before UTF-8 validity, since the bytes FF FE and FE FF are invalid UTF-8 and
// would otherwise be classed as code page text. A file with no mark that passes the check, an
// empty one included, keeps the default Utf8.
std::optional<GameText> decode_game_text(std::string_view bytes) {
  GameText out;
  std::string_view body = bytes;
  if (body.starts_with(UTF8_MARK)) {
    out.encoding = TextEncoding::Utf8Marked;
    body.remove_prefix(UTF8_MARK.size());
  } else if (body.starts_with("\xFF\xFE")) {
    out.encoding = TextEncoding::Utf16Le;
    body.remove_prefix(2);
  } else if (body.starts_with("\xFE\xFF")) {
    out.encoding = TextEncoding::Utf16Be;
    body.remove_prefix(2);
  } else if (!is_valid_utf8(body)) {
    out.encoding = TextEncoding::CodePage;
  }
  // Valid UTF-8 converts to itself, so own_lines stays empty here and encode_line alone reproduces
  // the bytes.
  if (out.encoding == TextEncoding::Utf8 || (out.encoding == TextEncoding::Utf8Marked && is_valid_utf8(body))) {
    out.text = std::string(body);
    return out;
  }
  // An even size also lets the search below move in whole units and land exactly on the end.
  if (utf16(out.encoding) && body.size() % 2 != 0) return std::nullopt;
  // Line by line, so each line keeps its own bytes. A line feed is never part of another
  // character in any of these encodings (a double-byte code page's second bytes start at 0x40).
  const std::string lf = encoded_char('\n', out.encoding);
  const std::string cr = encoded_char('\r', out.encoding);
  const std::size_t step = lf.size();
  std::size_t start = 0;
  // The comparison includes the end, so text that ends in a line feed yields one last empty line,
  // and an empty body yields a single empty line.
  while (start <= body.size()) {
    std::size_t end = start;
    while (end < body.size() && body.substr(end, step) != lf) end += step;
    std::string_view line = body.substr(start, end - start);
    // Only one CR is dropped, so the key in own_lines matches what encode_game_text looks up after
    // dropping one CR itself.
    if (line.size() >= step && line.substr(line.size() - step) == cr) line.remove_suffix(step);
    std::string decoded = decode_line(line, out.encoding);
    out.own_lines.emplace(decoded, std::string(line));
    out.text += decoded;
    // A line shorter than the span searched had its CR removed above; the text gets it back so
    // that mixed line ends survive.
    if (line.size() != end - start) out.text += '\r';
    if (end >= body.size()) break;
    out.text += '\n';
    start = end + step;
  }
  return out;
}

// Splits at the same places as decode_game_text. On failure nothing of the partial output is
// returned.
std::optional<std::string> encode_game_text(std::string_view utf8, const GameText& as, std::string* bad_line) {
  std::string out;
  if (as.encoding == TextEncoding::Utf8Marked) out += UTF8_MARK;
  if (as.encoding == TextEncoding::Utf16Le) out += "\xFF\xFE";
  if (as.encoding == TextEncoding::Utf16Be) out += "\xFE\xFF";
  std::size_t start = 0;
  while (start <= utf8.size()) {
    const std::size_t lf = utf8.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? utf8.size() : lf;
    std::string_view line = utf8.substr(start, end - start);
    const bool has_cr = line.ends_with('\r');
    if (has_cr) line.remove_suffix(1);
    // Stored bytes come before conversion, because a line with replaced characters may not convert
    // back. The lookup is by text and not by position, so a line that was moved still finds its
    // bytes.
    if (auto own = as.own_lines.find(std::string(line)); own != as.own_lines.end()) {
      out += own->second;
    } else if (std::optional<std::string> bytes = encode_line(line, as.encoding)) {
      out += *bytes;
    } else {
      if (bad_line) *bad_line = std::string(line);
      return std::nullopt;
    }
    if (has_cr) out += encoded_char('\r', as.encoding);
    if (lf == std::string_view::npos) break;
    out += encoded_char('\n', as.encoding);
    start = lf + 1;
  }
  return out;
}

std::optional<std::string> name_as_game_reads(std::string_view utf8) {
  std::optional<std::string> bytes = platform::to_game_code_page(utf8);
  if (!bytes) return std::nullopt;
  return platform::from_game_code_page(*bytes);
}

// A name that the code page cannot hold yields nullopt, which is unequal to any real name, so it
// is refused like one that comes back altered.
bool game_reads_plugin_name(std::string_view name, bool mo2) {
  if (mo2 && std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return false;
  return name_as_game_reads(name) == std::optional<std::string>(name);
}

std::optional<std::string> plugin_list_bytes(std::string_view text) { return platform::to_game_code_page(text); }

// The caller must pass a pos below text.size(), as the first byte is read unchecked. The lead byte
// sets the length and the smallest value that length may encode; the other bytes add six bits
// each.
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes (80 to BF) and F8 to FF cannot start a character.
    return {0, 0};
  }
  if (pos + len > text.size()) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF comes out as 0x2F, below the 0x80 that two bytes
  // must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Does not check cp, so callers must not pass surrogates or values past U+10FFFF. U+00E9 becomes
// C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Char d = decode_utf8_at(text, pos);
    if (d.len == 0) return false;
    pos += d.len;
  }
  return true;
}

// Returns a view into text, valid only as long as the caller's buffer. Invalid bytes count as
// content and end the trimming on either side.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Utf8Char d = decode_utf8_at(text, begin);
    if (d.len == 0 || !is_unicode_space(d.cp)) break;
    begin += d.len;
  }
  // Scans forward, moving end past each character that is not whitespace. For " a b " begin is 1
  // and end stops at 4, giving "a b"; text of whitespace alone leaves end at begin, so the result
  // is empty.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    Utf8Char d = decode_utf8_at(text, pos);
    std::size_t len = d.len ? d.len : 1;
    if (d.len == 0 || !is_unicode_space(d.cp)) end = pos + len;
    pos += len;
  }
  return text.substr(begin, end - begin);
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      ++pos;
      continue;
    }
    Utf8Char d = decode_utf8_at(text, pos);
    if (d.len == 0) {
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    // The lower-case form may take a different number of bytes, so offsets into the input do not
    // carry over to the result.
    put_utf8(out, platform::to_lower_code_point(d.cp));
    pos += d.len;
  }
  return out;
}

// from_chars accepts no leading plus, so one is removed first; it also ignores the locale, so the
// decimal separator is a point everywhere.
std::optional<double> parse_decimal(std::string_view text) {
  const bool signed_plus = !text.empty() && text.front() == '+';
  if (signed_plus) text.remove_prefix(1);
  // One sign at most: "+-5" is no number.
  if (text.empty() || text.front() == '+' || text.front() == ' ' || (signed_plus && text.front() == '-'))
    return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Parsing must use up the whole text: "0x10" stops after the 0 and is refused. A value out of
  // range, such as "1e999", is refused through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

fs::path resolve_nocase(const fs::path& base, std::initializer_list<std::string_view> parts) {
  fs::path out = base;
  for (std::string_view part : parts) {
    fs::path exact = out / platform::path_from_utf8(part);
    std::error_code ec;
    // The exact spelling is tried first, so where a folder holds two names that differ only in
    // case, the one asked for wins.
    if (platform::seen_entry(exact)) {
      out = exact;
    } else if (auto found = find_entry_nocase(out, part)) {
      out = *found;
    } else {
      // The path returned may therefore name something that does not exist; callers have to test
      // for it.
      out = exact;
    }
  }
  return out;
}

}  // namespace tolvane
