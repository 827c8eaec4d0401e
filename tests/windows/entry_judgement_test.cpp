// Whose one entry below a program folder is, judged on the access list the system keeps: the
// list is set through the calls Explorer's Security page makes, and the entry is judged from one
// open of itself. Wine keeps no list of its own; it makes one from the Unix mode and owner (an
// allow entry for Everyone that writes becomes the others' write bit, and back), so what Wine
// cannot keep or make skips here with its reason.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/file_stamp.hpp"
#include "platform/program_folder.hpp"
#include "platform/windows/win_util.hpp"
#include "windows/win_test.hpp"

namespace tolvane::platform {
namespace {

using wintest::MadeLink;
using wintest::Scratch;

struct WellKnown {
  explicit WellKnown(WELL_KNOWN_SID_TYPE type) {
    ok = CreateWellKnownSid(type, nullptr, sid, &size) != FALSE;
  }
  PSID get() { return sid; }
  unsigned char sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  bool ok = false;
};

// Sets the entry's list through its own handle: the list it has with the given entries added, or
// only them (protected) with replace.
DWORD set_list(const fs::path& entry, std::vector<EXPLICIT_ACCESSW> entries, bool replace = false) {
  HANDLE h = CreateFileW(entry.c_str(), READ_CONTROL | WRITE_DAC,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err =
      GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr, &sd);
  PACL acl = nullptr;
  if (err == ERROR_SUCCESS)
    err = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), replace ? nullptr : old, &acl);
  // An empty list lets no one in: SetEntriesInAclW gives none for no entries.
  ACL empty{};
  if (err == ERROR_SUCCESS && !acl && !InitializeAcl(&empty, sizeof empty, ACL_REVISION))
    err = GetLastError();
  if (err == ERROR_SUCCESS)
    err = SetSecurityInfo(h, SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | (replace ? PROTECTED_DACL_SECURITY_INFORMATION : 0),
                          nullptr, nullptr, acl ? acl : &empty, nullptr);
  LocalFree(acl);
  LocalFree(sd);
  CloseHandle(h);
  return err;
}

EXPLICIT_ACCESSW allow(PSID who, DWORD rights) {
  EXPLICIT_ACCESSW a{};
  a.grfAccessPermissions = rights;
  a.grfAccessMode = GRANT_ACCESS;
  a.grfInheritance = NO_INHERITANCE;
  a.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  a.Trustee.ptstrName = reinterpret_cast<LPWSTR>(who);
  return a;
}

// Whether the list the system gives back lets who write the entry.
bool list_lets_write(const fs::path& entry, PSID who) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(entry.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool found = false;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (EqualSid(&allowed->SidStart, who) && (allowed->Mask & FILE_WRITE_DATA)) found = true;
  }
  LocalFree(sd);
  return found;
}

// Whether the system names the player as the entry's owner.
bool owned_by_player(const fs::path& entry) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(entry.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return true;
  std::vector<unsigned char> user;
  const bool players = current_user_sid(user) == ERROR_SUCCESS && owner && EqualSid(owner, user.data());
  LocalFree(sd);
  return players;
}

bool write_file(const fs::path& path) {
  std::error_code ec;
  File f = create_exclusive(path, 0644, ec);
  return f.is_open() && f.write_all("program", 7) && f.close();
}

// What one row makes: the entry, the links and the lists to undo at the end (before the scratch
// folder goes), or why this system cannot show the row.
struct Made {
  fs::path entry;
  std::string skip;
  std::vector<std::unique_ptr<MadeLink>> links;
  std::vector<std::function<void()>> undo;
  ~Made() {
    links.clear();
    for (auto& u : undo) u();
  }
};

struct EntryCase {
  const char* name;
  std::function<void(const fs::path& dir, Made& made)> make;
  EntryHold hold;
  EntryKind kind;
  const char* who;  // part of the name judge_entry gives; "" for none
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

// A file that Everyone, or the Users group, may write; a folder that Everyone may write in.
void open_to(WELL_KNOWN_SID_TYPE type, const char* name, bool folder, const fs::path& dir, Made& made) {
  made.entry = dir / (folder ? L"plugins" : L"ModOrganizer.exe");
  ASSERT_TRUE(folder ? CreateDirectoryW(made.entry.c_str(), nullptr) : write_file(made.entry));
  WellKnown who(type);
  ASSERT_TRUE(who.ok);
  ASSERT_EQ(set_list(made.entry, {allow(who.get(), folder ? FILE_ALL_ACCESS : FILE_GENERIC_WRITE)}),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (!list_lets_write(made.entry, who.get()))
    made.skip = std::string("the system kept no entry for ") + name +
                " (Wine makes the list from the Unix mode, where only the owner and Everyone have bits)";
}

// Whether the player may list the folder (its owner may always read and change its list).
bool opens(const fs::path& folder) {
  HANDLE h =
      CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

void link_to(MadeLink::Kind kind, bool closed_target, const fs::path& dir, Made& made) {
  const bool folder = kind != MadeLink::Kind::ToFile;
  const fs::path target = dir / (folder ? L"elsewhere" : L"elsewhere.exe");
  ASSERT_TRUE(folder ? CreateDirectoryW(target.c_str(), nullptr) : write_file(target));
  if (closed_target) {
    // A list with no entry: not even its owner may list it. Wine keeps a folder's mode whatever
    // list it is given; the host's mode 000 is what it shows as such a list.
    ASSERT_EQ(set_list(target, {}, /*replace=*/true), static_cast<DWORD>(ERROR_SUCCESS));
    made.undo.push_back([target] {
      std::vector<unsigned char> user;
      current_user_sid(user);
      set_list(target, {allow(user.data(), FILE_ALL_ACCESS)}, /*replace=*/true);
    });
    if (wintest::under_wine() && opens(target)) {
      const std::wstring host = wintest::host_path(target);
      ASSERT_TRUE(wintest::on_host(L"/bin/chmod 000 \"" + host + L"\"", [&] { return !opens(target); }));
      made.undo.push_back([target, host] {
        wintest::on_host(L"/bin/chmod 700 \"" + host + L"\"", [&] { return opens(target); });
      });
    }
  }
  made.entry = dir / (folder ? L"mods" : L"ModOrganizer.exe");
  made.links.push_back(std::make_unique<MadeLink>(target, made.entry, kind));
  if (!made.links.back()->made()) {
    made.skip = kind == MadeLink::Kind::Junction
                    ? "no junction can be made here (Wine 8 refuses FSCTL_SET_REPARSE_POINT)"
                    : "no link can be made here (a symbolic link needs a privilege or the developer mode)";
  } else if (!folder && !wintest::is_reparse_point(made.entry)) {
    made.skip = "Wine shows a link to a file as the file itself";
  } else if (closed_target && opens(target)) {
    made.skip = "the folder stayed open to the player after its list was emptied";
  }
}

// Another account's file. An ordinary account cannot give a file another owner on Windows; under
// Wine a file's owner is the player when the host's file is the account's own and ANONYMOUS LOGON
// otherwise, so a file of the host's root stands in.
void of_another_account(const fs::path& dir, Made& made) {
  made.entry = dir / L"ModOrganizer.exe";
  ASSERT_TRUE(write_file(made.entry));
  WellKnown users(WinBuiltinUsersSid);
  ASSERT_TRUE(users.ok);
  std::wstring name = made.entry.native();
  if (SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users.get(), nullptr,
                            nullptr, nullptr) == ERROR_SUCCESS &&
      !owned_by_player(made.entry))
    return;
  if (!wintest::under_wine()) {
    made.skip = "an ordinary account cannot give a file another owner";
    return;
  }
  using DosName = WCHAR*(CDECL*)(LPCSTR);
  const auto dos_name = reinterpret_cast<DosName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  WCHAR* passwd = dos_name ? dos_name("/etc/passwd") : nullptr;
  if (passwd) {
    made.entry = passwd;
    HeapFree(GetProcessHeap(), 0, passwd);
  }
  if (!passwd || owned_by_player(made.entry))
    made.skip = "no file of another account here (Wine keeps the owner a file has on the host)";
}

const EntryCase kCases[] = {
    {"ClosedFile",
     [](const fs::path& dir, Made& made) {
       made.entry = dir / L"ModOrganizer.exe";
       ASSERT_TRUE(write_file(made.entry));
     },
     EntryHold::Players, EntryKind::regular, ""},
    {"ClosedFolder",
     [](const fs::path& dir, Made& made) {
       made.entry = dir / L"plugins";
       ASSERT_TRUE(CreateDirectoryW(made.entry.c_str(), nullptr));
     },
     EntryHold::Players, EntryKind::folder, ""},
    {"FileEveryoneMayWrite",
     [](const fs::path& dir, Made& made) { open_to(WinWorldSid, "Everyone", false, dir, made); },
     EntryHold::OpenToOthers, EntryKind::regular, "Everyone"},
    {"FolderEveryoneMayWriteIn",
     [](const fs::path& dir, Made& made) { open_to(WinWorldSid, "Everyone", true, dir, made); },
     EntryHold::OpenToOthers, EntryKind::folder, "Everyone"},
    {"FileTheUsersGroupMayWrite",
     [](const fs::path& dir, Made& made) {
       open_to(WinBuiltinUsersSid, "the Users group", false, dir, made);
     },
     EntryHold::OpenToOthers, EntryKind::regular, "Users"},
    {"FileOfAnotherAccount", of_another_account, EntryHold::OtherOwner, EntryKind::regular, ""},
    {"LinkToAFile",
     [](const fs::path& dir, Made& made) { link_to(MadeLink::Kind::ToFile, false, dir, made); },
     EntryHold::Link, EntryKind::link, ""},
    {"LinkToAFolder",
     [](const fs::path& dir, Made& made) { link_to(MadeLink::Kind::ToFolder, false, dir, made); },
     EntryHold::Link, EntryKind::link, ""},
    {"Junction", [](const fs::path& dir, Made& made) { link_to(MadeLink::Kind::Junction, false, dir, made); },
     EntryHold::Link, EntryKind::link, ""},
    {"LinkToAFolderThePlayerMayNotOpen",
     [](const fs::path& dir, Made& made) { link_to(MadeLink::Kind::ToFolder, true, dir, made); },
     EntryHold::Link, EntryKind::link, ""},
};

class JudgeEntry : public ::testing::TestWithParam<EntryCase> {};

// Each entry is judged as a program folder's entry is before it is started or loaded: whose it
// is, who else may write it, and whether it is a link, with its stamp the same as a look for the
// stamp alone takes.
TEST_P(JudgeEntry, OnTheAccessListTheSystemKeeps) {
  const EntryCase& c = GetParam();
  Scratch scratch;
  Made made;
  c.make(scratch.dir(), made);
  if (HasFatalFailure()) return;
  if (!made.skip.empty()) GTEST_SKIP() << made.skip;

  std::error_code ec;
  const auto judged = judge_entry(made.entry, ec);
  ASSERT_TRUE(judged) << ec.message();
  EXPECT_EQ(judged->hold, c.hold);
  EXPECT_EQ(judged->stamp.kind, c.kind);
  if (c.hold == EntryHold::OtherOwner) {
    EXPECT_FALSE(judged->who.empty());
  } else if (*c.who) {
    EXPECT_NE(judged->who.find(c.who), std::string::npos) << judged->who;
  } else {
    EXPECT_EQ(judged->who, "");
  }
  if (const auto plain = file_stamp(made.entry, /*follow_link=*/false)) {
    EXPECT_EQ(judged->stamp, *plain);
  }
}

INSTANTIATE_TEST_SUITE_P(ProgramFolderEntries, JudgeEntry, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tolvane::platform
