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
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const std::string name = prefix + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(static_cast<unsigned long long>(now.QuadPart) ^ counter.fetch_add(1));
    const std::filesystem::path dir = temp_folder() / path_from_utf8(name);
    // CreateDirectoryW fails rather than reuse an existing name; the DACL is set on the handle
    // before anything is put inside.
    if (!CreateDirectoryW(dir.c_str(), nullptr)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      if (error) *error = last_error_text();
      return std::nullopt;
    }
    HANDLE h = CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : restrict_to_owner(h, SE_FILE_OBJECT);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (err != ERROR_SUCCESS) {
      RemoveDirectoryW(dir.c_str());
      SetLastError(err);
      if (error) *error = last_error_text();
      return std::nullopt;
    }
    return dir;
  }
  if (error) *error = "no free name for a temporary folder";
  return std::nullopt;
}

}  // namespace tolvane::platform
