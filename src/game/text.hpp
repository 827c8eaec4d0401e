// Text and path helpers for the game's files: Unicode-aware trimming and lower-casing that leave
// bytes that are not UTF-8 untouched, number parsing, and case-insensitive lookups of game files.
#pragma once
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// How a game text file's bytes stand for its text. The game's profile reader takes a leading
// UTF-8 or UTF-16 byte-order mark as the file's encoding and reads a file without one in the ANSI
// code page; a file without a mark that is UTF-8 throughout is taken as UTF-8 here (its ASCII is
// the same either way, and a file another program reads as UTF-8 stays so).
enum class TextEncoding { Utf8, Utf8Marked, CodePage, Utf16Le, Utf16Be };

struct GameText {
  TextEncoding encoding = TextEncoding::Utf8;
  std::string text;  // UTF-8, without the mark
  // Each decoded line (its CR dropped) with its own bytes: a line written back unchanged is its
  // own bytes exactly, whatever the decoding could not keep (a byte the code page leaves undefined).
  std::unordered_map<std::string, std::string> own_lines;
};
// nullopt for a UTF-16 file cut in the middle of a character: it is no text the reader takes whole.
std::optional<GameText> decode_game_text(std::string_view bytes);
// UTF-8 text in the encoding of `as` (its mark first); a line read from `as` goes back as its own
// bytes. nullopt when the encoding cannot hold a line; *bad_line (when given) is that line.
std::optional<std::string> encode_game_text(std::string_view utf8, const GameText& as,
                                            std::string* bad_line = nullptr);

// A name as the game reads it back from a plugin list written in its code page; nothing when the
// code page cannot hold it, so no list can name it to the game.
std::optional<std::string> name_as_game_reads(std::string_view utf8);

// Whether the game loads the plugin of this name from a list written in its code page: the name
// must come back from that code page as itself. Through Mod Organizer 2 (mo2) it must also be
// plain ASCII: Mod Organizer 2 2.5.2 reads its profile's list turning every letter outside ASCII
// into U+FFFD, so it never enables such a plugin, whatever bytes the list holds.
bool game_reads_plugin_name(std::string_view name, bool mo2);
// A plugin list's text (UTF-8) as the game reads it: in its code page. Every name in it must have
// passed game_reads_plugin_name; nothing when one did not.
std::optional<std::string> plugin_list_bytes(std::string_view text);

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
