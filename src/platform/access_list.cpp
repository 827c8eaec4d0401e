#include "platform/access_list.hpp"

#include <algorithm>

namespace tolvane::platform {

namespace {

// The access rights as Windows numbers them (winnt.h), so that this reading builds everywhere.
constexpr std::uint32_t kWriteData = 0x2;         // FILE_WRITE_DATA, FILE_ADD_FILE
constexpr std::uint32_t kAppendData = 0x4;        // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
constexpr std::uint32_t kWriteEa = 0x10;          // FILE_WRITE_EA
constexpr std::uint32_t kDeleteChild = 0x40;      // FILE_DELETE_CHILD
constexpr std::uint32_t kWriteAttributes = 0x100; // FILE_WRITE_ATTRIBUTES
constexpr std::uint32_t kDelete = 0x10000;
constexpr std::uint32_t kReadControl = 0x20000;
constexpr std::uint32_t kWriteDac = 0x40000;
constexpr std::uint32_t kWriteOwner = 0x80000;
constexpr std::uint32_t kSynchronize = 0x100000;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
constexpr std::uint32_t kFileGenericWrite =
    kReadControl | kWriteData | kWriteAttributes | kWriteEa | kAppendData | kSynchronize;

// What lets another account put a program of its own where the player's program is, or give
// itself that right.
constexpr std::uint32_t kChanging = kWriteData | kAppendData | kDeleteChild | kDelete | kWriteDac | kWriteOwner;

// Entries handed on to files and folders made inside keep the generic rights; the folder's own
// mapping decides what they grant.
std::uint32_t specific(std::uint32_t mask) {
  if (mask & kGenericAll) mask |= kFileAllAccess;
  if (mask & kGenericWrite) mask |= kFileGenericWrite;
  return mask & ~(kGenericAll | kGenericWrite);
}

bool trusted(std::string_view sid, std::string_view player) {
  return sid == player || sid == SID_SYSTEM || sid == SID_ADMINISTRATORS || sid == SID_TRUSTED_INSTALLER ||
         sid == SID_CREATOR_OWNER;
}

// Whether a deny entry for deny_sid holds back a grant to trustee: its own SID, Everyone for every
// trustee, Authenticated Users for every one but the anonymous ones.
bool deny_covers(std::string_view deny_sid, std::string_view trustee) {
  if (deny_sid == trustee || deny_sid == SID_EVERYONE) return true;
  return deny_sid == SID_AUTHENTICATED_USERS && trustee != SID_EVERYONE && trustee != SID_ANONYMOUS;
}

}  // namespace

std::vector<std::string> other_writers(const std::vector<AccessEntry>& entries, std::string_view player_sid) {
  std::vector<std::string> found;
  std::vector<std::string_view> found_sids;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const AccessEntry& grant = entries[i];
    if (grant.deny || trusted(grant.sid, player_sid)) continue;
    // The system takes the first entry that speaks of a right: a deny after the grant takes
    // nothing back.
    std::uint32_t granted = specific(grant.mask);
    for (std::size_t j = 0; j < i; ++j) {
      const AccessEntry& deny = entries[j];
      if (deny.deny && deny.inherit_only == grant.inherit_only && deny_covers(deny.sid, grant.sid))
        granted &= ~specific(deny.mask);
    }
    if ((granted & kChanging) == 0) continue;
    if (std::find(found_sids.begin(), found_sids.end(), grant.sid) != found_sids.end()) continue;
    found_sids.push_back(grant.sid);
    found.push_back(grant.name.empty() ? grant.sid : grant.name);
  }
  return found;
}

}  // namespace tolvane::platform
