#include "platform/private_temp.hpp"

#include <windows.h>

#include <atomic>

#include "platform/files.hpp"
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
