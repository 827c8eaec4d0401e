#include "platform/file_holders.hpp"

#include <windows.h>
// The Restart Manager's header needs windows.h first.
#include <restartmanager.h>

#include <algorithm>

#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

bool may_be_held_by_another_program(const std::error_code& ec) {
  return surely_held_by_another_program(ec) ||
         (ec.category() == std::system_category() && ec.value() == ERROR_ACCESS_DENIED);
}

bool surely_held_by_another_program(const std::error_code& ec) {
  if (ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> programs_holding(const std::filesystem::path& file) {
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) return {};
  std::vector<std::string> names;
  // The Restart Manager takes the name as the programs opened it: the long form only where needed.
  const std::wstring name = long_path(file);
  LPCWSTR files[] = {name.c_str()};
  if (RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    std::vector<RM_PROCESS_INFO> found(4);
    UINT needed = 0;
    UINT count = static_cast<UINT>(found.size());
    DWORD reasons = 0;
    DWORD err = RmGetList(session, &needed, &count, found.data(), &reasons);
    if (err == ERROR_MORE_DATA) {
      found.resize(needed);
      count = needed;
      err = RmGetList(session, &needed, &count, found.data(), &reasons);
    }
    if (err == ERROR_SUCCESS) {
      const DWORD self = GetCurrentProcessId();
      for (UINT i = 0; i < count && i < found.size(); ++i) {
        if (found[i].Process.dwProcessId == self) continue;
        std::wstring shown(found[i].strAppName, wcsnlen(found[i].strAppName, CCH_RM_MAX_APP_NAME + 1));
        if (shown.empty()) continue;
        std::string text = narrow(shown);
        if (std::find(names.begin(), names.end(), text) == names.end()) names.push_back(std::move(text));
      }
    }
  }
  RmEndSession(session);
  return names;
}

}  // namespace tolvane::platform
