#include "game/text.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "core/files.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace tolvane {

namespace {

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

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
    return {0, 0};
  }
  if (pos + len > text.size()) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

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

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Utf8Char d = decode_utf8_at(text, begin);
    if (d.len == 0 || !is_unicode_space(d.cp)) break;
    begin += d.len;
  }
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
    put_utf8(out, platform::to_lower_code_point(d.cp));
    pos += d.len;
  }
  return out;
}

std::optional<double> parse_decimal(std::string_view text) {
  const bool signed_plus = !text.empty() && text.front() == '+';
  if (signed_plus) text.remove_prefix(1);
  // One sign at most: "+-5" is no number.
  if (text.empty() || text.front() == '+' || text.front() == ' ' || (signed_plus && text.front() == '-'))
    return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

fs::path resolve_nocase(const fs::path& base, std::initializer_list<std::string_view> parts) {
  fs::path out = base;
  for (std::string_view part : parts) {
    fs::path exact = out / platform::path_from_utf8(part);
    std::error_code ec;
    if (platform::seen_entry(exact)) {
      out = exact;
    } else if (auto found = find_entry_nocase(out, part)) {
      out = *found;
    } else {
      out = exact;
    }
  }
  return out;
}

}  // namespace tolvane
