// Links, tree deletes and renames as each system has them. On Windows a link is any reparse point
// (a symbolic link, a junction), and mingw's std::filesystem sees none: its symlink_status is
// status, canonical resolves nothing and remove_all enters a junction and empties its target.
// Outside this layer, every question about links, every tree delete and every rename comes here.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tolvane::platform {

namespace fs = std::filesystem;

enum class EntryType { None, File, Folder, Link, Other };
// What is at path itself, a link never followed; a link; a folder or a regular file that is no
// link. For code that only reads, or only removes what it finds to be its own: a look that fails
// answers None (false), as if nothing were there. A decision to write when nothing is there asks
// look_at_entry (platform/disk.hpp), which tells a failed look apart.
EntryType seen_entry_type(const fs::path& path);
inline bool seen_link(const fs::path& path) { return seen_entry_type(path) == EntryType::Link; }
inline bool seen_plain_folder(const fs::path& path) { return seen_entry_type(path) == EntryType::Folder; }
inline bool seen_plain_file(const fs::path& path) { return seen_entry_type(path) == EntryType::File; }

// The absolute path with every link, "." and ".." resolved as far as it exists; the missing rest
// is appended as written. Nothing when an existing part cannot be resolved, or when the missing
// rest holds a "..".
std::optional<fs::path> resolve_links(const fs::path& path);

// Why a link on the way to a file may not be written through: another account made it (its owner
// is neither the user nor root; on Windows neither the user, SYSTEM, the Administrators nor
// TrustedInstaller), or it stands in a folder another account may change (the folders from the
// root down to it judged as the data folder's are; on Windows the folder's own owner and access
// list), where it may be swapped whenever that account likes.
enum class ForeignLink { OtherOwner, OpenFolder, LookFailed };
struct LinkJudgement {
  ForeignLink why = ForeignLink::LookFailed;
  fs::path link;    // the link refused
  fs::path folder;  // OpenFolder: the folder another account may change
  std::string who;  // the account that owns the link or may change the folder, where known
};
// The first link on the way to path (path itself included) that is not the player's to follow;
// nothing when every link there is the player's in a folder closed to others, or there is none.
std::optional<LinkJudgement> foreign_link_on_way(const fs::path& path);

// Removes path and everything below it. A link, at path or anywhere below, is removed as itself
// and never entered; where the system cannot remove a link without acting on its target, the link
// stays and the delete reports failure. The user's own read-only entries go too: a folder without
// the permissions its emptying takes gets them, and a read-only mark is taken off, each through
// the handle the walk holds. False with the first error when anything is left.
bool remove_tree(const fs::path& path, std::error_code& ec);

// Renames a file or folder. A file at to is replaced; a folder at to must be empty (Windows
// refuses any). Windows refuses while another program (a virus scanner, Mod Organizer 2) holds
// either side or a file in a renamed folder: the rename is retried for a moment, then reported.
bool rename_path(const fs::path& from, const fs::path& to, std::error_code& ec);
// Renames an entry (a link as itself) to a name nothing holds: an entry at to, a link too, is never
// replaced (std::errc::file_exists), so a copy kept under to stays whatever comes after.
bool rename_to_new_name(const fs::path& from, const fs::path& to, std::error_code& ec);

}  // namespace tolvane::platform
