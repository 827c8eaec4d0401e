#include "platform/private_temp.hpp"

#include <aclapi.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/tree_removal.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

std::filesystem::path temp_folder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buf, n));
}

namespace {

struct SecurityOf {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~SecurityOf() { LocalFree(sd); }
  bool read(HANDLE object) {
    return GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                           &owner, nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS &&
           owner;
  }
};

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type); }

// The accounts that may do anything here whatever a folder says: the user, and the system's own.
bool is_user_or_system(PSID sid, const std::vector<unsigned char>& user, bool administrators) {
  return EqualSid(sid, const_cast<unsigned char*>(user.data())) || is_well_known(sid, WinLocalSystemSid) ||
         (administrators && is_well_known(sid, WinBuiltinAdministratorsSid));
}

// Every entry of dacl that applies to the object itself allows only the accounts is_user_or_system
// takes, or only rights outside others_may_not for anyone else. Deny entries only narrow it; an
// entry of any other kind is not judged, and fails.
bool dacl_keeps_out(PACL dacl, const std::vector<unsigned char>& user, bool administrators,
                    ACCESS_MASK others_may_not) {
  if (!dacl) return false;  // no DACL lets everyone in
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!is_user_or_system(const_cast<DWORD*>(&allowed->SidStart), user, administrators) &&
        (allowed->Mask & others_may_not) != 0)
      return false;
  }
  return true;
}

}  // namespace

bool temp_folder_keeps_names() {
  HANDLE h = CreateFileW(long_path(temp_folder()).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  SecurityOf security;
  const bool read = security.read(h);
  CloseHandle(h);
  std::vector<unsigned char> user;
  // Creating entries of their own is no harm (as the sticky bit allows it); deleting or renaming
  // another's (delete-child) or taking over the folder's permissions is.
  constexpr ACCESS_MASK kTakesNames = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
  return read && current_user_sid(user) == ERROR_SUCCESS &&
         is_user_or_system(security.owner, user, /*administrators=*/true) &&
         dacl_keeps_out(security.dacl, user, /*administrators=*/true, kTakesNames);
}

std::optional<std::filesystem::path> make_private_temp_dir(const std::string& prefix,
                                                           const std::filesystem::path& data_folder,
                                                           std::string* error) {
  auto refuse = [&](DWORD err) -> std::optional<std::filesystem::path> {
    SetLastError(err);
    if (error) *error = last_error_text();
    return std::nullopt;
  };
  // The folder is made with its owner-only DACL in the one call, protected so the temporary
  // folder's inheritable entries never widen it: there is no moment at which it has the temporary
  // folder's permissions.
  PACL acl = nullptr;
  if (const DWORD err = owner_only_acl(&acl); err != ERROR_SUCCESS) return refuse(err);
  struct AclFree {
    PACL acl;
    ~AclFree() { LocalFree(acl); }
  } acl_free{acl};
  // The user is named the owner too, as the start-up sweep wants it (an elevated process's
  // objects would otherwise belong to the Administrators group).
  std::vector<unsigned char> user;
  if (const DWORD err = current_user_sid(user); err != ERROR_SUCCESS) return refuse(err);
  SECURITY_DESCRIPTOR sd{};
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&sd, user.data(), FALSE) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return refuse(GetLastError());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};

  const std::filesystem::path place = private_folder_place(data_folder);
  if (place == data_folder) {
    std::error_code made;
    make_private_folders(place, made);  // a first start may not have made it yet
  }
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // The process id tells a later start's sweep whether the folder's maker still runs.
    const std::string name =
        prefix + std::to_string(GetCurrentProcessId()) + "-" +
        std::to_string(static_cast<unsigned long long>(now.QuadPart) ^ counter.fetch_add(1));
    const std::filesystem::path dir = place / path_from_utf8(name);
    // CreateDirectoryW fails rather than reuse an existing name.
    if (!CreateDirectoryW(long_path(dir).c_str(), &attributes)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return refuse(GetLastError());
    }
    return dir;
  }
  if (error) *error = "no free name for a temporary folder";
  return std::nullopt;
}

bool is_private_temp_folder(std::intptr_t folder) {
  // As make_private_temp_dir made it: the user's, with a DACL that lets the user alone in. Where
  // TEMP is shared, another account may make a folder of the same name. Wine keeps no DACL: it
  // shows one made from the Unix mode, with SYSTEM beside the user and never protected, which a
  // folder of another account's, or one open to others, does not pass either.
  SecurityOf security;
  std::vector<unsigned char> user;
  return security.read(reinterpret_cast<HANDLE>(folder)) && current_user_sid(user) == ERROR_SUCCESS &&
         EqualSid(security.owner, user.data()) && security.dacl && security.dacl->AceCount > 0 &&
         dacl_keeps_out(security.dacl, user, /*administrators=*/false, ~ACCESS_MASK{0});
}

}  // namespace tolvane::platform
