// Who may open the launcher's files: config.json and the token files are for their owner alone;
// every other file the launcher writes (a copied or rewritten game file) has its folder's
// permissions, as a file made there by any other program.
#include "windows/win_test.hpp"

#include <aclapi.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <sddl.h>

#include "platform/files.hpp"
#include "platform/program_folder.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {
namespace {

using wintest::Scratch;

// The well-known Users group, which the test's folder lets read.
struct UsersSid {
  UsersSid() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &sid);
  }
  ~UsersSid() { FreeSid(sid); }
  PSID sid = nullptr;
};

struct DaclView {
  bool read = false;
  bool is_protected = false;
  int aces = 0;
  bool users_inherited = false;  // an entry for Users that came from the folder
};

DaclView dacl_of(const fs::path& path, PSID users) {
  DaclView out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return out;
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = control & SE_DACL_PROTECTED;
  out.aces = dacl ? dacl->AceCount : 0;
  for (int i = 0; i < out.aces; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((ace->AceFlags & INHERITED_ACE) && EqualSid(&allowed->SidStart, users)) out.users_inherited = true;
  }
  LocalFree(sd);
  return out;
}

// The folder lets its owner in and the Users group read (or what granted says), for everything
// made below it.
bool share_folder_with_users(const fs::path& folder, PSID users, ACCESS_MASK granted = GENERIC_READ) {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  EXPLICIT_ACCESSW access[2]{};
  for (auto& a : access) {
    a.grfAccessMode = SET_ACCESS;
    a.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    a.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  }
  access[0].grfAccessPermissions = GENERIC_ALL;
  access[0].Trustee.ptstrName = reinterpret_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  access[1].grfAccessPermissions = granted;
  access[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(users);
  PACL acl = nullptr;
  if (SetEntriesInAclW(2, access, nullptr, &acl) != ERROR_SUCCESS) return false;
  std::wstring name = folder.native();
  const DWORD err = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, acl, nullptr);
  LocalFree(acl);
  return err == ERROR_SUCCESS;
}

TEST(Permissions, WidenedFileTakesItsFoldersEntriesAndOwnerOnlyStaysProtected) {
  Scratch scratch;
  const fs::path folder = scratch.dir() / L"Data";
  fs::create_directories(folder);
  UsersSid users;
  ASSERT_TRUE(share_folder_with_users(folder, users.sid));
  const DaclView shared = dacl_of(folder, users.sid);
  if (!shared.read || shared.aces != 2)
    GTEST_SKIP() << "this system keeps no DACL on files (Wine on a file system without extended attributes)";

  // A copy's temporary: owner-only while it is written, then the mode of a game file.
  std::error_code ec;
  File copy = create_exclusive(folder / L"Skyrim.esm.1-1.tmp", 0600, ec);
  ASSERT_TRUE(copy.is_open()) << ec.message();
  const DaclView writing = dacl_of(folder / L"Skyrim.esm.1-1.tmp", users.sid);
  EXPECT_TRUE(writing.is_protected);
  EXPECT_EQ(writing.aces, 1);
  ASSERT_TRUE(copy.set_mode(0644)) << copy.error().message();
  ASSERT_TRUE(copy.close());
  const DaclView done = dacl_of(folder / L"Skyrim.esm.1-1.tmp", users.sid);
  EXPECT_FALSE(done.is_protected);
  EXPECT_TRUE(done.users_inherited) << "the folder's entry for Users did not come back";

  // The read-only mark of a player's INI keeps the folder's entries too.
  File ini = create_exclusive(folder / L"Skyrim.ini.1-2.tmp", 0600, ec);
  ASSERT_TRUE(ini.is_open()) << ec.message();
  ASSERT_TRUE(ini.set_mode(0444)) << ini.error().message();
  ASSERT_TRUE(ini.close());
  EXPECT_TRUE(dacl_of(folder / L"Skyrim.ini.1-2.tmp", users.sid).users_inherited);
  SetFileAttributesW((folder / L"Skyrim.ini.1-2.tmp").c_str(), FILE_ATTRIBUTE_NORMAL);  // for the clean-up

  // The settings file stays its owner's alone.
  File config = create_exclusive(folder / L"config.json.1-3.tmp", 0600, ec);
  ASSERT_TRUE(config.is_open()) << ec.message();
  ASSERT_TRUE(config.set_mode(0600)) << config.error().message();
  ASSERT_TRUE(config.close());
  const DaclView secret = dacl_of(folder / L"config.json.1-3.tmp", users.sid);
  EXPECT_TRUE(secret.is_protected);
  EXPECT_EQ(secret.aces, 1);
  EXPECT_FALSE(secret.users_inherited);
}


// The entries of a folder's DACL as read back by name: whose, allowed, and whether inherited.
struct AceView {
  std::wstring sid;
  bool allowed = false;
  bool inherited = false;
};

std::wstring sid_string(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring out = text;
  LocalFree(text);
  return out;
}

bool read_entries(const fs::path& path, bool& is_protected, std::vector<AceView>& out) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  is_protected = control & SE_DACL_PROTECTED;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    out.push_back({sid_string(&allowed->SidStart), ace->AceType == ACCESS_ALLOWED_ACE_TYPE,
                   (ace->AceFlags & INHERITED_ACE) != 0});
  }
  LocalFree(sd);
  return true;
}

// A base folder the launcher makes (and each missing folder above it) has the player's own list:
// the player, SYSTEM and the Administrators, protected, nothing taken from the folder it is made
// in, however open that folder is; such a folder passes the look, while one whose list lets
// Everyone change it is open to others, named.
TEST(Permissions, ProgramFoldersAreMadeWithThePlayersOwnList) {
  Scratch scratch;
  const fs::path drive_top = scratch.dir() / L"Drive";
  fs::create_directories(drive_top);
  // What a second drive's top gives everything made below it.
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  ASSERT_TRUE(share_folder_with_users(drive_top, everyone, GENERIC_ALL));
  FreeSid(everyone);
  bool open_protected = false;
  std::vector<AceView> open_entries;
  if (!read_entries(drive_top, open_protected, open_entries) || open_entries.size() != 2)
    GTEST_SKIP() << "this system keeps no DACL on files (Wine on a file system without extended attributes)";

  const fs::path base = drive_top / L"Games" / L"Tolvane";
  std::error_code ec;
  ASSERT_TRUE(make_player_folders(base, ec)) << ec.message();
  std::vector<unsigned char> user;
  ASSERT_EQ(current_user_sid(user), static_cast<DWORD>(ERROR_SUCCESS));
  const std::set<std::wstring> wanted = {sid_string(user.data()), L"S-1-5-18", L"S-1-5-32-544"};
  for (const fs::path& made : {drive_top / L"Games", base}) {
    SCOPED_TRACE(made.string());
    bool is_protected = false;
    std::vector<AceView> entries;
    ASSERT_TRUE(read_entries(made, is_protected, entries));
    EXPECT_TRUE(is_protected);
    std::set<std::wstring> whose;
    for (const AceView& e : entries) {
      EXPECT_TRUE(e.allowed);
      EXPECT_FALSE(e.inherited);
      whose.insert(e.sid);
    }
    EXPECT_EQ(whose, wanted);
    EXPECT_EQ(entries.size(), 3u);
  }
  EXPECT_EQ(folder_other_writers(base), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(look_at_own_folder(base, ec), OwnFolderLook::Usable);

  // The drive's top itself: Everyone may change it.
  const auto others = folder_other_writers(drive_top);
  ASSERT_TRUE(others);
  ASSERT_EQ(others->size(), 1u);
  EXPECT_NE(others->front().find("Everyone"), std::string::npos) << others->front();
  EXPECT_EQ(look_at_own_folder(drive_top, ec), OwnFolderLook::OpenToOthers);
}

}  // namespace
}  // namespace tolvane::platform
