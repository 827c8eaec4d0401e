// Values and keys of the INI files Mod Organizer 2 reads and saves with Qt's settings class
// (ModOrganizer.ini, nxmhandler.ini, every meta.ini): written as Qt's own writer writes them, and
// read as Qt's reader reads them, so that a name reaches Mod Organizer 2 whole and back.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

// A text (UTF-8) as Qt writes a string value: `"` and `\` escaped, control characters as escapes,
// a leading `@` doubled, and the whole quoted when it holds `;`, `,` or `=` or begins or ends
// with a space.
std::string qt_ini_text(std::string_view text);
// Bytes as Qt writes a byte array: `@ByteArray(…)`, every byte from 0x7f up and every control
// character as a `\x` escape (a hex digit right after one escaped too), quoted as a text is.
std::string qt_ini_bytes(std::string_view bytes);
// A list of texts as Qt writes one (items joined by ", ").
std::string qt_ini_list(const std::vector<std::string>& items);
// A key (UTF-8) as Qt writes it: `/` (a group) as `\`, ASCII letters, digits, `_`, `-` and `.` as
// they are, every other character as `%XX` or, above U+00FF, `%UXXXX` per UTF-16 unit.
std::string qt_ini_key(std::string_view key);
// A section of texts, "[section]" and one "key=value" line each, CR LF line ends.
std::string qt_ini_section(std::string_view section,
                           const std::vector<std::pair<std::string, std::string>>& texts);

struct QtIniValue {
  enum class Kind { Text, Bytes, List };
  Kind kind = Kind::Text;
  std::string text;                // Text: UTF-8; Bytes: the bytes
  std::vector<std::string> items;  // List: each item as UTF-8
};

// The text after a line's `=` as Qt reads it (a `;` outside quotes ends it).
QtIniValue qt_ini_read(std::string_view raw);
// A key as written (`\` and `%` escapes) as Qt reads it, UTF-8.
std::string qt_ini_read_key(std::string_view raw);
// The text of a value the launcher wrote: Qt's reading where the bytes are in the form Qt's
// writer (and this launcher's) gives them; otherwise the trimmed bytes as they stand, the raw
// form earlier builds wrote (a list as Qt re-saved it reads as its items joined by ", ").
std::string qt_ini_read_text(std::string_view raw);

// One "key=value" line of an INI text, as Qt's reader splits it.
struct QtIniEntry {
  std::string section;  // the group as Qt names it: "" for [General]
  std::string key;      // as Qt reads it: `1\title` is "1/title"
  std::string raw;      // the bytes after `=`, up to the line's end
  std::size_t start = 0, end = 0;  // the line's text in the whole (its line end excluded)
};
std::vector<QtIniEntry> qt_ini_entries(std::string_view text);
// The first entry of section/key (ASCII case ignored); section "" is [General].
std::optional<QtIniEntry> qt_ini_find(std::string_view text, std::string_view section, std::string_view key);

// Why a text cannot be written so that Qt reads back the same text, translated; nothing when it
// can. Qt's writer escapes every character but it holds text only as Unicode: bytes that are not
// UTF-8 (a Linux folder name in another encoding) come back as other characters. Control
// characters are refused too: each would be a line of its own to every other reader of the file.
std::optional<std::string> qt_ini_unwritable(std::string_view text);

}  // namespace tolvane
