// Who besides the user may write in a folder, by its owner, group and mode: shared by the look at
// the launcher's own folders and the look at the folders above them.
#pragma once
#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/place_chain.hpp"

namespace tolvane::platform {

// True when the group holds the user alone: the user's own private group, named as the user,
// with no other account among its members or holding it as its own group. Many desktops make
// ~/.local and ~/.local/share writable by that group (umask 002).
bool group_is_only_the_users(gid_t gid);

// Who besides the owner may write in an entry of that look: nothing when no other account may.
struct OtherWriter {
  OpenTo open_to;
  std::string who;
};
std::optional<OtherWriter> other_writer(const struct stat& st);

// The name of an account or a group, its number when it has none.
std::string account_name(uid_t uid);

}  // namespace tolvane::platform
