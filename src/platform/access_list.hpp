// Who besides the player may change a folder, read from a Windows access list. Pure over the
// list's entries, so that the data folder, the base folder and the isolated copy share one reading
// and it can be tried on any system.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// One entry of a DACL, in the list's order, its trustee as a SID string ("S-1-5-11").
struct AccessEntry {
  std::string sid;
  std::string name;  // the account's or group's name where the system knows it; the SID else
  bool deny = false;
  std::uint32_t mask = 0;
  bool inherited = false;
  bool inherit_only = false;  // applies only to what is made inside (files, subfolders)
};

inline constexpr std::string_view SID_EVERYONE = "S-1-1-0";
inline constexpr std::string_view SID_CREATOR_OWNER = "S-1-3-0";
inline constexpr std::string_view SID_ANONYMOUS = "S-1-5-7";
inline constexpr std::string_view SID_AUTHENTICATED_USERS = "S-1-5-11";
inline constexpr std::string_view SID_SYSTEM = "S-1-5-18";
inline constexpr std::string_view SID_ADMINISTRATORS = "S-1-5-32-544";
inline constexpr std::string_view SID_USERS = "S-1-5-32-545";
inline constexpr std::string_view SID_TRUSTED_INSTALLER =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The trustees other than the player, SYSTEM, Administrators, TrustedInstaller and CREATOR OWNER
// that may write, add, delete, change the permissions of or take the ownership of the folder or of
// what is made in it (an entry that is inherited or passed on counts as any other), after the deny
// entries that come before their grant in the list: each trustee's name once, in the list's order.
std::vector<std::string> other_writers(const std::vector<AccessEntry>& entries, std::string_view player_sid);

}  // namespace tolvane::platform
