// The INI document model: a case-insensitive reader for look-ups, and a writer that applies edit
// groups to a file's own lines, keeping its layout, comments, unknown lines and line-end style.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Section and key names lower-cased, values trimmed; the first occurrence of a key in a section
// wins, and a section repeated later is not read (the game answers from the first). A section
// line is "[" up to its last "]", text after it allowed. Keys before the first header belong to
// the section "".
struct IniDocument {
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> sections;
};

// One section's settings to write, with the section and keys spelled as new lines should be.
struct IniEdit {
  std::string section;
  std::vector<std::pair<std::string, std::string>> entries;
};
using IniEdits = std::vector<IniEdit>;

// The file's document, read as the game's profile reader reads it: a UTF-8 or UTF-16 mark names
// the encoding, a file without one that is not UTF-8 is in the game's code page (see
// decode_game_text). An empty document only where nothing is there (a name not found, or a path
// through something that is no folder). A file that is there and could not be read (held by
// another program, denied, not a regular file, UTF-16 cut mid-character) is an error naming the
// file and its cause: its keys are the player's, never the defaults.
Result<IniDocument> ini_load(const fs::path& path);
// ini_load's document, empty on any failure: only for a look whose answer is written back with
// ini_write_values, which refuses such a file itself.
IniDocument ini_read(const fs::path& path);
IniDocument ini_parse(std::string_view text);

std::optional<std::string> ini_get(const IniDocument& doc, std::string_view section, std::string_view key);

// The text with the edits applied: the lines of the keys being set rewritten, missing keys added
// after the last non-blank line of their section's first occurrence, missing sections appended,
// one line end throughout.
std::string ini_apply_edits(std::string_view text, const IniEdits& edits);

// Applies the edits to the file, creating it and its folders when missing. The result replaces
// the file through a temporary file and a rename, in the file's own encoding (its mark kept,
// UTF-16 as UTF-16, a code-page file's lines kept byte for byte and edited lines written in the
// code page). Only a name that is not found, or a path through something that is no folder, is a
// missing file: a file that cannot be read, or looked at, is an error and stays untouched, as is
// one whose encoding cannot hold an edited line.
Status ini_write_values(const fs::path& path, const IniEdits& edits);

// Adds one setting: a later setting of a key replaces an earlier one and moves to the end.
void add_ini_edit(IniEdits& edits, std::string_view section, std::string_view key, std::string_view value);

}  // namespace tolvane
