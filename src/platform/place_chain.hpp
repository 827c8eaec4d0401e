// The folders above one of the launcher's places (its data folder, the temporary folder its
// private folders go in, the runtime folder of the Discord socket), judged from the root down. A
// place is found again by its path for every use after the look at it: an account that may rename
// a folder above it could swap the place for another between the look and the use.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>

namespace tolvane::platform {

enum class ChainVerdict {
  Safe,         // no folder on the way may be changed by another account
  OpenAbove,    // a folder on the way may be renamed or changed by another account
  ThroughFile,  // an entry on the way is no folder
  Failed,       // a look on the way failed (error)
};

// Who besides the user may change the folder a verdict names.
enum class OpenTo { Account, Group, Everyone };

struct PlaceChain {
  ChainVerdict verdict = ChainVerdict::Failed;
  // Safe: the place with every link on the way followed; the part that is not there yet is
  // appended as named.
  std::filesystem::path resolved;
  // OpenAbove: the folder another account may change (a link's own folder where the link is the
  // way). ThroughFile: the entry that is no folder.
  std::filesystem::path blocking;
  OpenTo open_to = OpenTo::Everyone;
  std::string who;  // the account's or group's name (its number when it has none)
  std::error_code error;
};

// Judges every folder from the root down to the folder that holds place's last entry, following
// every link on the way (a link's own folder is judged as any other). Each must be the user's or
// root's and writable by no other account, by its mode and its access ACL (a named account or
// group, or the owning group, with write the mask leaves): a folder writable by a group passes when
// that group is the user's own private group (named as the user, the only entry with its id, no
// other account in it or holding it); a folder others may write in with the sticky bit passes when
// the entry below it is the user's or root's. A refusal names the account or group that may write. The place
// itself is left to its caller's own check. On Windows every place is Safe as named: the folders
// above %APPDATA% and %TEMP% are kept by the profile's own permissions, which a redirected
// profile may give owners the launcher cannot judge.
PlaceChain judge_place_chain(const std::filesystem::path& place);

}  // namespace tolvane::platform
