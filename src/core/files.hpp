// File, hashing and time helpers shared by every subsystem, and the one checked join for paths
// that come from outside (backend, manifest, archive listings, registry, page).
#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "platform/file_stamp.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Joins each non-empty "/"-separated segment onto base (trusted input only).
fs::path join_relative_path(const fs::path& base, std::string_view relative);

// The checked join for outside input: refuses absolute paths, drive letters, "..", NUL and control
// characters, names this system alters (Windows' device names and trailing dots or spaces), and
// anything that would leave root (also through an existing link). Accepts "/" and "\" as
// separators; empty and "." segments are skipped.
Result<fs::path> join_checked(const fs::path& root, std::string_view relative);
// True when name is one plain file-name component (no separators, not "." or "..", no control
// characters, no drive letter, not empty, not a name this system alters).
bool is_single_component(std::string_view name);

// The failure of anything that writes "when nothing is there" and could not look at path: it
// writes nothing and says so, in the catalogue's words.
Error look_failed(const fs::path& path, const std::error_code& error);

// Finds an existing entry of dir whose name equals name without regard to ASCII case.
std::optional<fs::path> find_entry_nocase(const fs::path& dir, std::string_view name);

// Every entry below folder that is no folder, "/"-separated; a link (a junction too) is listed as
// itself and never entered.
std::vector<std::string> list_files_relative(const fs::path& folder);
// Removes path and everything below it, the user's read-only entries too; a link anywhere is
// removed as itself, never entered (platform::remove_tree, its result not wanted).
void remove_tree(const fs::path& path);

struct SizeMtime {
  std::uint64_t size;
  fs::file_time_type mtime;
  bool operator==(const SizeMtime&) const = default;
};
std::optional<SizeMtime> file_size_mtime(const fs::path& path);

std::optional<std::string> json_to_string(const nlohmann::json& value);
std::uint64_t now_millis();

// Lower-case hex SHA-256 of a file, streamed in large chunks.
Result<std::string> file_sha256_hex(const fs::path& path);
std::string sha256_hex(std::string_view bytes);
// The digest from the process-wide FileHashCache while the file's stamp (size, modification and
// change times, identity) is unchanged.
Result<std::string> cached_file_hash(const fs::path& path);
// The same with the stamp the caller just took of path (links followed, or path is no link).
Result<std::string> cached_file_hash(const fs::path& path, const platform::FileStamp& stamp);
void file_hash_cache_reset_for_tests();

// Writes bytes to a temporary file beside target and renames it over target, so a crash never
// leaves half a file. owner_only creates the file readable by the owner only. A file the player
// marked read-only (no write bits; Windows' read-only mark) is replaced with the mark put back.
Status write_file_atomic(const fs::path& target, std::string_view bytes, bool owner_only = false);
// Moves a file found unusable out of the way, to the first free name of "<name>.unreadable",
// "<name>.unreadable-2", … up to max_names, each taken only when nothing stands there, so no copy
// the player may still mend is ever written over. The name taken, or the error.
Result<fs::path> keep_unusable_aside(const fs::path& file, int max_names);
Result<std::string> read_file(const fs::path& path);

bool iequals_ascii(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view s);
// The lines of a text split at line feeds, a carriage return before one dropped; no line after a
// final line feed.
std::vector<std::string> text_lines(std::string_view text);

}  // namespace tolvane
