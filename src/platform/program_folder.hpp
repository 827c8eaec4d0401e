// The folders the launcher starts programs from (the base folder with Mod Organizer 2 and its
// Nexus link handler, the isolated game copy with the script extender's loader): how long a
// program's path and working folder may be where the game runs, and making such a folder the
// player's own.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_stamp.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;

// The longest working folder and program path, in UTF-16 units, that CreateProcessW starts a
// program with. Windows takes a working folder of MAX_PATH - 2 characters (room for the "\" it
// adds and the end), a program of MAX_PATH - 1, whatever the manifest says of long paths. On
// Linux the same: Mod Organizer 2 and the game run under Wine or Proton, whose CreateProcessW
// keeps Windows' limits.
struct LaunchLimits {
  std::size_t working_folder = 0;
  std::size_t program = 0;
};
LaunchLimits launch_limits();
// The length of path, in UTF-16 units, as the Windows program that starts it sees it: as written
// on Windows; on Linux as Wine names a host path, Z: before it.
std::size_t launch_path_length(const fs::path& path);

// Makes dir and its missing parents as the player's own. Here as make_private_folders (0700, the
// folders above judged first). On Windows each new folder gets the player's own access list (the
// player, SYSTEM and the Administrators, protected, so nothing is inherited from the drive's top,
// which lets every signed-in account change what is below it). A folder already there is left as
// it is: its caller judges it. True when dir is a folder afterwards.
bool make_player_folders(const fs::path& dir, std::error_code& ec);

// The account that owns the folder dir leads to, when it is neither the player nor the system's
// own (root; on Windows SYSTEM, the Administrators or TrustedInstaller): its name, or its number
// or SID where the system knows no name. Nothing for a folder of the player's or the system's, and
// for one that cannot be looked at.
std::optional<std::string> other_owner_of(const fs::path& dir);

// On Windows: who besides the player, SYSTEM, the Administrators, TrustedInstaller and CREATOR
// OWNER may change the folder or what is made in it, read from its access list (other_writers);
// "Everyone" for a folder with no list. Nothing when the list cannot be read. On Linux always an
// empty list: the folder's mode and its chain (look_at_own_folder) tell who may write there.
std::optional<std::vector<std::string>> folder_other_writers(const fs::path& dir);

// Whose one entry below a program folder is, from the same look that stamps it. A program or
// library there runs as the player, and a folder there takes whatever is put in it: each must be
// the player's (or the system's), and no other account may change it.
enum class EntryHold {
  Players,       // the player's, the system's or root's, and only its owner may change it
  Link,          // a link (the caller knows the few it made itself)
  OtherOwner,    // another account owns it (also what it hard-linked there while it could)
  OpenToOthers,  // the player's own, but another account may write it (mode, access list)
};
struct JudgedEntry {
  FileStamp stamp;
  EntryHold hold = EntryHold::Players;
  std::string who;  // the other account or group, where the system names one
};
// One look at the entry itself (never where a link leads). Linux: one lstat, the access ACL read
// only where the group class may write (with an ACL, those bits are its mask, which limits every
// named entry). Windows: one open of the entry itself, its stamp, owner and access list read from
// that handle (other_writers; the owner may be the player, SYSTEM, the Administrators or
// TrustedInstaller), a link also told by its name as file_stamp tells it. Nothing, with the
// system's error in ec, when the entry cannot be looked at.
std::optional<JudgedEntry> judge_entry(const fs::path& path, std::error_code& ec);

}  // namespace tolvane::platform
