#include "platform/private_temp.hpp"

#include <aclapi.h>
#include <windows.h>

#include <atomic>
#include <vector>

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

std::optional<std::filesystem::path> make_private_temp_dir(const std::string& prefix, std::string* error) {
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

  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // The process id tells a later start's sweep whether the folder's maker still runs.
    const std::string name =
        prefix + std::to_string(GetCurrentProcessId()) + "-" +
        std::to_string(static_cast<unsigned long long>(now.QuadPart) ^ counter.fetch_add(1));
    const std::filesystem::path dir = temp_folder() / path_from_utf8(name);
    // CreateDirectoryW fails rather than reuse an existing name.
    if (!CreateDirectoryW(dir.c_str(), &attributes)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return refuse(GetLastError());
    }
    return dir;
  }
  if (error) *error = "no free name for a temporary folder";
  return std::nullopt;
}

bool is_private_temp_folder(std::intptr_t folder) {
  // As make_private_temp_dir made it: the user's, with a protected DACL whose every entry lets the
  // user alone in. Where TEMP is shared, another account may make a folder of the same name.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(reinterpret_cast<HANDLE>(folder), SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
                      &sd) != ERROR_SUCCESS)
    return false;
  struct SdFree {
    PSECURITY_DESCRIPTOR sd;
    ~SdFree() { LocalFree(sd); }
  } sd_free{sd};
  std::vector<unsigned char> user;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (current_user_sid(user) != ERROR_SUCCESS || !owner || !EqualSid(owner, user.data()) || !dacl ||
      dacl->AceCount == 0 || !GetSecurityDescriptorControl(sd, &control, &revision) ||
      !(control & SE_DACL_PROTECTED))
    return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        !EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, user.data()))
      return false;
  }
  return true;
}

}  // namespace tolvane::platform
