// Who besides the user may write in a folder, by its owner, mode, access ACL and every group entry
// and account that holds its groups: shared by the look at the launcher's own folders and the look
// at the folders above them.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/place_chain.hpp"

namespace tolvane::platform {

// Who besides the owner may write in an entry; nothing when no other account may.
struct OtherWriter {
  OpenTo open_to;
  std::string who;
};

// Who besides the user holds the group: nothing when it is the user's own private group, named as
// the user, the only group entry with its id, with no other account among its members or holding
// it as its own group (every account and group the system knows, not only its files). Many
// desktops make ~/.local and ~/.local/share writable by that group (umask 002).
std::optional<OtherWriter> others_in_group(gid_t gid);

// An entry's access ACL as the kernel stores it (empty: none beyond the mode bits, or a file
// system without ACLs). False with errno set when it could not be read: a folder whose writers
// cannot be read is never taken for one without others.
bool read_access_acl(int fd, std::string& acl);
bool read_access_acl(const std::filesystem::path& path, std::string& acl);  // the entry itself, no link followed

// Who besides the owner may write in an entry of that look and access ACL: everyone by the mode,
// then each named account and group with write left by the mask, then the owning group when the
// group class may write. False with errno set (EINVAL) for an ACL that cannot be read.
bool other_writer(const struct stat& st, const std::string& acl, std::optional<OtherWriter>& writer);

// Closes a folder this process has just made, open at fd, to every other account whatever the
// folder above handed down: a default ACL there gives a new folder its named entries, and the
// folder's own default ACL would give them to whatever another program makes inside (7-Zip, Mod
// Organizer 2, the game). Both ACLs go and the mode is 0700. False with errno set when that failed.
bool close_made_folder(int fd);

// The name of an account, its number when it has none.
std::string account_name(uid_t uid);

}  // namespace tolvane::platform
