// Text and path helpers for the game's files: Unicode-aware trimming and lower-casing that leave
// bytes that are not UTF-8 untouched, number parsing, and case-insensitive lookups of game files.
#pragma once
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

namespace fs = std::filesystem;

bool is_valid_utf8(std::string_view text);

// One UTF-8 character at text[pos]; a length of 0 means the byte there starts no valid character
// (overlong forms, surrogates and values past U+10FFFF included).
struct Utf8Char {
  char32_t cp;
  std::size_t len;
};
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);
// cp as UTF-8 onto out.
void put_utf8(std::string& out, char32_t cp);

// Leading and trailing Unicode whitespace removed.
std::string_view trim_unicode(std::string_view text);

// Full lower-casing of every valid UTF-8 character; bytes that are not valid UTF-8 stay as they are.
std::string lower_unicode(std::string_view text);

// A decimal floating-point number spelled as the whole text ("1", "1.0000", "-2.5e3", "+4");
// nothing for empty text, spaces, hexadecimal or trailing characters.
std::optional<double> parse_decimal(std::string_view text);

// base joined with parts, each part taken as the existing entry of that name without regard to
// ASCII case when there is one (game folders copied from Windows mix cases), else as given.
fs::path resolve_nocase(const fs::path& base, std::initializer_list<std::string_view> parts);

}  // namespace tolvane
