// Who may open the launcher's files: config.json and the token files are for their owner alone;
// every other file the launcher writes (a copied or rewritten game file) has its folder's
// permissions, as a file made there by any other program.
#include "windows/win_test.hpp"

#include <aclapi.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/files.hpp"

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

// The folder lets its owner in and the Users group read, for everything made below it.
bool share_folder_with_users(const fs::path& folder, PSID users) {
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
  access[1].grfAccessPermissions = GENERIC_READ;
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

}  // namespace
}  // namespace tolvane::platform
