/*
 * Feeds hand-made access lists to other_writers and compares the names it returns with those
 * expected, the player's SID being the account left out. The entries several cases need are built
 * once; the others are written in place and vary one right, one flag or the position of a deny. A
 * single loop runs the whole table, so a new case is just another row.
 */
#include "platform/access_list.hpp"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

// One reading of a Windows access list serves the data folder, the base folder and the isolated
// copy: each case is a list as Explorer's Security page would show it, and who of its trustees
// may change the folder or what is made in it.
TEST(AccessList, OtherWritersAfterTheDenyEntriesBeforeThem) {
  const std::string player = "S-1-5-21-1-2-3-1001";
  const std::string other = "S-1-5-21-1-2-3-1002";
  constexpr std::uint32_t kFull = 0x1F01FF;      // Full control
  // Full control less 0xC0040: adding files and folders and deleting are in it, changing the
  // permissions and taking ownership are not.
  constexpr std::uint32_t kModify = 0x1301BF;    // Modify
  constexpr std::uint32_t kReadExecute = 0x1200A9;
  constexpr std::uint32_t kAddFile = 0x2;
  constexpr std::uint32_t kAddFolder = 0x4;
  constexpr std::uint32_t kDelete = 0x10000;
  constexpr std::uint32_t kWriteDac = 0x40000;
  constexpr std::uint32_t kWriteOwner = 0x80000;
  // The generic rights share no bit with kFull, so a check for the specific write bits alone would
  // miss a grant made through them.
  constexpr std::uint32_t kGenericAll = 0x10000000;
  constexpr std::uint32_t kGenericWrite = 0x40000000;
  constexpr std::uint32_t kWriteAttributes = 0x100;

  const AccessEntry me{player, "PC\\Player", false, kFull, false, false};
  const AccessEntry system{std::string(SID_SYSTEM), "NT AUTHORITY\\SYSTEM", false, kFull, true, false};
  const AccessEntry admins{std::string(SID_ADMINISTRATORS), "BUILTIN\\Administrators", false, kFull, true, false};
  const AccessEntry installer{std::string(SID_TRUSTED_INSTALLER), "NT SERVICE\\TrustedInstaller", false, kFull, true,
                              false};
  // Full rights, yet no case expects this name. Being passed on only is not what excuses it: the
  // Users entry with the same flag below is reported.
  const AccessEntry creator{std::string(SID_CREATOR_OWNER), "CREATOR OWNER", false, kGenericAll, true, true};
  const AccessEntry authenticated_modify{std::string(SID_AUTHENTICATED_USERS), "NT AUTHORITY\\Authenticated Users",
                                         false, kModify, true, false};
  const AccessEntry users_read{std::string(SID_USERS), "BUILTIN\\Users", false, kReadExecute, true, false};

  // writers holds display names in list order, or the SID where an entry has no name, as in the
  // ownership case.
  struct Case {
    const char* what;
    std::vector<AccessEntry> entries;
    std::vector<std::string> writers;
  };
  // Order decides the deny cases: a deny counts only against grants after it, and only for the
  // rights it names. Denying kAddFile | kAddFolder (0x6) before kFull (0x1F01FF) leaves 0x1F01F9,
  // which still allows deleting, so the account is a writer; denying kModify before a kModify
  // grant leaves nothing. A deny to Everyone also reaches Authenticated Users, while one to Users
  // does not reach a single account.
  const std::vector<Case> cases = {
      {"the player's own list", {me, system, admins}, {}},
      {"TrustedInstaller, CREATOR OWNER and reading users", {me, system, admins, installer, creator, users_read}, {}},
      {"a second drive's top: Authenticated Users may modify, inherited",
       {system, admins, authenticated_modify, users_read, creator},
       {"NT AUTHORITY\\Authenticated Users"}},
      {"Users may add files", {me, {std::string(SID_USERS), "BUILTIN\\Users", false, kAddFile, false, false}},
       {"BUILTIN\\Users"}},
      {"Users may add folders, passed on only",
       {me, {std::string(SID_USERS), "BUILTIN\\Users", false, kAddFolder, true, true}},
       {"BUILTIN\\Users"}},
      {"Everyone full control", {me, {std::string(SID_EVERYONE), "Everyone", false, kFull, false, false}}, {"Everyone"}},
      {"another account by generic write", {me, {other, "PC\\Other", false, kGenericWrite, false, false}},
       {"PC\\Other"}},
      {"another account may delete", {me, {other, "PC\\Other", false, kDelete, false, false}}, {"PC\\Other"}},
      {"another account may change the permissions", {me, {other, "PC\\Other", false, kWriteDac, false, false}},
       {"PC\\Other"}},
      {"another account may take ownership", {me, {other, "", false, kWriteOwner, false, false}}, {other}},
      {"another account may only mark files", {me, {other, "PC\\Other", false, kWriteAttributes, false, false}}, {}},
      {"the player, named twice, and SYSTEM", {me, me, system}, {}},
      {"a deny of the account before its grant",
       {{other, "PC\\Other", true, kModify, false, false}, me, {other, "PC\\Other", false, kModify, false, false}},
       {}},
      {"a deny to Everyone before Authenticated Users' grant",
       {{std::string(SID_EVERYONE), "Everyone", true, kModify, false, false}, me, authenticated_modify},
       {}},
      {"a deny after the grant takes nothing back",
       {me, authenticated_modify, {std::string(SID_AUTHENTICATED_USERS), "", true, kModify, false, false}},
       {"NT AUTHORITY\\Authenticated Users"}},
      {"a deny of only some rights leaves the rest",
       {{other, "PC\\Other", true, kAddFile | kAddFolder, false, false}, {other, "PC\\Other", false, kFull, false, false}},
       {"PC\\Other"}},
      {"a deny of another trustee holds nobody back",
       {{std::string(SID_USERS), "BUILTIN\\Users", true, kFull, false, false},
        {other, "PC\\Other", false, kModify, false, false}},
       {"PC\\Other"}},
      {"each writer once, in the list's order",
       {{other, "PC\\Other", false, kAddFile, false, false}, authenticated_modify,
        {other, "PC\\Other", false, kDelete, true, false}},
       {"PC\\Other", "NT AUTHORITY\\Authenticated Users"}},
  };
  // The vectors must match in order as well as content, and c.what names the failing row.
  for (const Case& c : cases) EXPECT_EQ(other_writers(c.entries, player), c.writers) << c.what;
}

}  // namespace
}  // namespace tolvane::platform
