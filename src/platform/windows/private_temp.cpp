#include "platform/private_temp.hpp"

#include <aclapi.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/files.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

// The running account's SID, copied out of its token.
std::optional<std::vector<unsigned char>> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) {
    SetLastError(err);
    return std::nullopt;
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  std::vector<unsigned char> out(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) return std::nullopt;
  return out;
}

}  // namespace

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
  const auto user = current_user_sid();
  if (!user) return refuse(GetLastError());
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<unsigned char*>(user->data()));
  PACL acl = nullptr;
  if (const DWORD err = SetEntriesInAclW(1, &access, nullptr, &acl); err != ERROR_SUCCESS) return refuse(err);
  struct AclFree {
    PACL acl;
    ~AclFree() { LocalFree(acl); }
  } acl_free{acl};
  SECURITY_DESCRIPTOR sd{};
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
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

}  // namespace tolvane::platform
