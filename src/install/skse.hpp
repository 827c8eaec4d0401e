// The SKSE install: the pinned SKSE build of the game's edition, fetched into the downloads
// folder, verified against its digest (or, for an edition without a known digest, trusted on
// first use and pinned from then on), extracted into a staging folder and checked against the
// file table before the old loader and libraries are replaced; its Data files go to the game's
// Data folder or to the launcher-owned Mod Organizer 2 mod "SKSE". What was installed (the
// archive's digest, each binary's digest) is recorded, so the installed binaries can be checked.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvane {

namespace fs = std::filesystem;

inline constexpr const char* SKSE_ARCHIVE_STEM = "skse64_2_02_06";
// The Steam edition's archive is 751,136 bytes; a host that sends more than four times that is
// refused before it fills the disk.
inline constexpr std::uint64_t SKSE_ARCHIVE_CAP = 4 * 751136;

struct SkseArchive {
  std::string edition_label;  // "GOG" or "Steam"
  std::string archive_name;   // skse64_2_02_06.7z or skse64_2_02_06_gog.7z
  std::string archive_url;    // skse_base_url() + archive_name
};

// $TOLVANE_SKSE_URL, else the SKSE project's "/beta/" download folder; the archive name is
// appended to it (after a "/" when it does not end with one).
std::string skse_base_url();
SkseArchive skse_archive_for_game(const fs::path& game);

// The digest pinned for the archive of an edition: $TOLVANE_SKSE_SHA256 (Steam) or
// $TOLVANE_SKSE_GOG_SHA256 (GOG), else the built-in pin; none when no digest is pinned.
std::optional<std::string> skse_archive_digest(const std::string& edition_label);

// The settings key of the install record: per edition label, {"archive": name, "sha256": the
// archive's digest, "files": {lower-case binary name: digest}}.
inline constexpr const char* SKSE_RECORD_KEY = "skseInstalled";
// The archive digest recorded at an earlier install of this archive name, or none.
std::optional<std::string> recorded_skse_archive_digest(const std::string& edition_label,
                                                        const std::string& archive_name);

// The pinned archive of each edition, as shipped by the SKSE project.
struct SkseArchivePin {
  const char* label;
  const char* archive_name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // none: not known, trusted on first use
};
const std::vector<SkseArchivePin>& skse_archive_pins();

// One SKSE binary that belongs in the game folder, with the digest of the shipped file when known.
struct SkseBinary {
  std::string name;
  std::optional<std::string> sha256;  // lower-case hex
};
struct SkseEditionFiles {
  std::string label;
  std::vector<SkseBinary> binaries;
};
struct SkseFileTable {
  std::vector<SkseEditionFiles> editions;
  const SkseEditionFiles* find(const std::string& label) const;
};

const SkseFileTable& builtin_skse_file_table();
// The table in force: the JSON file named by $TOLVANE_SKSE_FILES ({"Steam": [{"name": ...,
// "sha256": ...}], "GOG": [...]}), else the built-in one; a bad file is an error.
Result<SkseFileTable> skse_file_table();

// Why the SKSE binaries of the game folder's top level do not match the table of its edition and
// the digests recorded at install time ("unexpected SKSE file X" / "modified SKSE file X"), or
// none. A digest of the table file in force wins over the recorded one; a name with neither is
// checked by name only; no rows and no record, or a table that cannot be read, mean no check.
std::optional<std::string> skse_binaries_problem(const fs::path& game);

// Copies every file of src to the same relative path under dst (folders created, files
// replaced); deletes nothing; stops at the first error.
Status copy_tree(const fs::path& src, const fs::path& dst);

// Installs SKSE into the game folder (and, with Mod Organizer 2 on, the "SKSE" mod). On any
// failure before the new binaries are in place the old ones stay. A notice for the player (a file
// of theirs under the archive's name in the downloads folder, an "SKSE" folder of theirs, moved
// aside) goes to `notices`, on failure too; it is logged either way.
Status install_skse_files(const fs::path& game, std::vector<std::string>* notices = nullptr);

}  // namespace tolvane
