/*
 * Judges who owns a file or folder and who else may write to it, and makes folders whose access
 * list names just the player, SYSTEM and the Administrators. The judging functions open an entry
 * once and read its owner and its list from that one handle, so both answers concern the same
 * object. Helpers that return nullopt leave the reason in the thread's last error, which
 * judge_entry turns into ec at once, before another call can overwrite it.
 */
#include "platform/program_folder.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/access_list.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

// Frees what the security functions allocate with LocalAlloc, on every way out of a scope; null is
// fine. It must not be copied, or the same block would be freed twice.
struct LocalFreed {
  HLOCAL held = nullptr;
  ~LocalFreed() { LocalFree(held); }
};

// The "S-1-…" form of a SID, or "" when it cannot be converted.
std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  LocalFreed freed{text};
  return narrow(text);
}

// The account's or group's name as Explorer's Security page shows it ("NT AUTHORITY\Authenticated
// Users", "PC\Alex"); "" when the system knows none.
std::string account_name(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return {};
  const std::string account = narrow(name);
  // Some well-known groups have no domain: Everyone comes back as "Everyone", without a leading
  // backslash.
  return domain_size > 0 && domain[0] ? narrow(domain) + "\\" + account : account;
}

// A DACL with the user, SYSTEM and the Administrators in it, each with every right, passed on to
// what is made inside. The caller frees *acl with LocalFree.
DWORD player_acl(const std::vector<unsigned char>& user, PACL* acl) {
  *acl = nullptr;
  unsigned char system[SECURITY_MAX_SID_SIZE];
  unsigned char admins[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system, admins_size = sizeof admins;
  // SYSTEM and the Administrators have the same SIDs on every machine while their names follow the
  // system's language, so they are built from the well-known types.
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size))
    return GetLastError();
  EXPLICIT_ACCESSW access[3]{};
  const PSID sids[3] = {const_cast<unsigned char*>(user.data()), system, admins};
  for (int i = 0; i < 3; ++i) {
    access[i].grfAccessPermissions = GENERIC_ALL;
    access[i].grfAccessMode = SET_ACCESS;
    access[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field carries a pointer to the SID, not a name. The SIDs need to
    // live only until SetEntriesInAclW returns, as it copies them into the new list.
    access[i].Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids[i]);
  }
  // No old list is given to merge with, so the result holds these three entries and nothing else.
  return SetEntriesInAclW(3, access, nullptr, acl);
}

// Makes a single folder, whose parent must exist. The attributes take effect only when the folder
// is created here; one that is already there keeps its own list.
bool make_one(const fs::path& dir, SECURITY_ATTRIBUTES* attributes, std::error_code& ec) {
  if (names_a_device(dir)) {
    ec = error_of(ERROR_INVALID_NAME);
    return false;
  }
  if (CreateDirectoryW(long_path(dir).c_str(), attributes)) return true;
  // Kept before the look at the path below, which may change the last error.
  const DWORD err = GetLastError();
  // Another process may have made the folder since the caller looked, which is as good. A file of
  // that name is not, and ERROR_ALREADY_EXISTS is then reported.
  if (err == ERROR_ALREADY_EXISTS && seen_target_type(dir) == EntryType::Folder) return true;
  ec = error_of(err);
  return false;
}

}  // namespace

// The allow and deny entries of the object's DACL in their stored order. An empty result has two
// opposite meanings: with no_list set there is no DACL and everyone has full access, without it no
// entry grants anything.
std::optional<std::vector<AccessEntry>> access_entries_of(HANDLE object, bool& no_list) {
  no_list = false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (const DWORD err =
          GetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
      err != ERROR_SUCCESS) {
    // GetSecurityInfo returns its error instead of setting it, and callers read the last error.
    SetLastError(err);
    return std::nullopt;
  }
  // dacl points into this descriptor, so it must stay allocated until the loop is done.
  LocalFreed freed{sd};
  std::vector<AccessEntry> entries;
  if (!dacl) {
    no_list = true;
    return entries;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return std::nullopt;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // The allow and deny entries; the others (audit, object and callback entries) grant nothing
    // on a file system folder.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    // Allow and deny entries have the same layout, so one cast serves both.
    const auto* plain = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // SidStart is only the first four bytes of the SID, which lies inside the entry itself.
    const PSID sid = const_cast<DWORD*>(&plain->SidStart);
    AccessEntry entry;
    entry.sid = sid_text(sid);
    entry.name = account_name(sid);
    entry.deny = header->AceType == ACCESS_DENIED_ACE_TYPE;
    entry.mask = plain->Mask;
    entry.inherited = (header->AceFlags & INHERITED_ACE) != 0;
    // An inherit-only entry does not apply to this folder, only to what is made inside it.
    entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::vector<std::string>> other_writers_of(HANDLE object) {
  bool no_list = false;
  const auto entries = access_entries_of(object, no_list);
  if (!entries) return std::nullopt;
  // Without a DACL Windows refuses nobody, so there are no entries to go through and the answer is
  // everyone.
  if (no_list) return std::vector<std::string>{"Everyone"};
  std::vector<unsigned char> user;
  if (const DWORD err = current_user_sid(user); err != ERROR_SUCCESS) {
    SetLastError(err);
    return std::nullopt;
  }
  return other_writers(*entries, sid_text(user.data()));
}

std::optional<std::vector<std::string>> folder_other_writers(const fs::path& dir) {
  // READ_CONTROL is enough to read the list. Windows opens a folder only with
  // FILE_FLAG_BACKUP_SEMANTICS, and the reparse flag makes a link answer for itself, not for its
  // target.
  HANDLE h = CreateFileW(long_path(dir).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  File held = File::adopt(reinterpret_cast<std::intptr_t>(h));
  return other_writers_of(h);
}

namespace {

// The owner may be the player, SYSTEM, the Administrators or TrustedInstaller (who owns what
// Windows itself installs); nothing when the list cannot be read.
std::optional<bool> owner_is_players_or_systems(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (const DWORD err =
          GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
      err != ERROR_SUCCESS) {
    SetLastError(err);
    return std::nullopt;
  }
  LocalFreed freed{sd};
  if (!owner) return false;
  if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid)) return true;
  // The well-known SID types have none for TrustedInstaller, so it is compared by its text.
  if (sid_text(owner) == SID_TRUSTED_INSTALLER) return true;
  std::vector<unsigned char> user;
  if (const DWORD err = current_user_sid(user); err != ERROR_SUCCESS) {
    SetLastError(err);
    return std::nullopt;
  }
  return EqualSid(owner, user.data()) != FALSE;
}

// For messages: the account's name, its SID text when the system knows no name (a deleted account,
// say), or "" when no owner can be read.
std::string owner_name(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return {};
  LocalFreed freed{sd};
  if (!owner) return {};
  const std::string name = account_name(owner);
  return name.empty() ? sid_text(owner) : name;
}

}  // namespace

// Checks in order for a link, a foreign owner and other writers, and the first one found decides
// hold. who names the owner or the first of the writers. On nullopt ec tells why.
std::optional<JudgedEntry> judge_entry(const fs::path& path, std::error_code& ec) {
  ec.clear();
  // One open of the entry itself (a link is opened as one, never entered): its stamp, its owner
  // and its list all come from that handle, as on Linux from one lstat.
  HANDLE h = CreateFileW(long_path(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_error();
    // Wine opens what a link to a folder leads to even when asked for the link: a link to a
    // folder the player may not open is still told by its name as the link it is.
    if (const auto named = stat_file(path, /*follow_link=*/false);
        named && named->kind == FileStat::Kind::Link) {
      ec.clear();
      JudgedEntry out;
      out.stamp.kind = EntryKind::link;
      out.hold = EntryHold::Link;
      return out;
    }
    return std::nullopt;
  }
  File held = File::adopt(reinterpret_cast<std::intptr_t>(h));
  const std::optional<FileStamp> stamp = stamp_of_handle(h, path, /*follow_link=*/false);
  if (!stamp) {
    ec = last_error();
    // The look can fail without a system error, and nullopt with a clear ec would tell the caller
    // nothing.
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  JudgedEntry out;
  out.stamp = *stamp;
  if (stamp->kind == EntryKind::link) {
    out.hold = EntryHold::Link;
    return out;
  }
  const std::optional<bool> owner_ok = owner_is_players_or_systems(h);
  if (!owner_ok) {
    ec = last_error();
    return std::nullopt;
  }
  // An owner can rewrite the access list at will, so a foreign one settles the matter whatever the
  // list says now.
  if (!*owner_ok) {
    out.hold = EntryHold::OtherOwner;
    out.who = owner_name(h);
    return out;
  }
  const auto others = other_writers_of(h);
  if (!others) {
    ec = last_error();
    return std::nullopt;
  }
  if (!others->empty()) {
    out.hold = EntryHold::OpenToOthers;
    out.who = others->front();
  }
  return out;
}

// Names the owner when it is none of the accepted ones. A link is followed here, so the answer
// concerns the folder it leads to. nullopt covers an accepted owner as well as one that could not
// be read or named.
std::optional<std::string> other_owner_of(const fs::path& dir) {
  HANDLE h = CreateFileW(long_path(dir).c_str(), READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  File held = File::adopt(reinterpret_cast<std::intptr_t>(h));
  const std::optional<bool> owner_ok = owner_is_players_or_systems(h);
  if (!owner_ok || *owner_ok) return std::nullopt;
  std::string name = owner_name(h);
  if (name.empty()) return std::nullopt;
  return name;
}

// Makes dir and its missing parents, each with the player's list. A folder that already exists is
// left as it is and counts as success.
bool make_player_folders(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (seen_target_type(dir) == EntryType::Folder) return true;
  std::vector<unsigned char> user;
  if (const DWORD err = current_user_sid(user); err != ERROR_SUCCESS) {
    ec = error_of(err);
    return false;
  }
  PACL acl = nullptr;
  if (const DWORD err = player_acl(user, &acl); err != ERROR_SUCCESS) {
    ec = error_of(err);
    return false;
  }
  LocalFreed acl_freed{acl};
  // This descriptor only points to user and acl, so both must outlive the last make_one.
  SECURITY_DESCRIPTOR sd{};
  // SE_DACL_PROTECTED keeps the parent's inheritable entries out; otherwise they would be added to
  // the three set here.
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&sd, user.data(), FALSE) || !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    ec = last_error();
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
  // The missing folders from the top down; never above the drive's top or the share.
  std::vector<fs::path> missing;
  // With only C:\a present, C:\a\b\c gives the list C:\a\b\c, C:\a\b, and the loop below goes
  // through it backwards, since CreateDirectoryW makes one level at a time.
  for (fs::path at = dir; seen_target_type(at) != EntryType::Folder; at = at.parent_path()) {
    const bool below_root = at.has_relative_path() && at.native().size() > path_root(at).name_length + 1;
    if (!below_root || at.parent_path() == at) break;
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (!make_one(*it, &attributes, ec)) return false;
  return seen_target_type(dir) == EntryType::Folder;
}

}  // namespace tolvane::platform
