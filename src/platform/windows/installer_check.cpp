// An update installer runs only with a valid Authenticode signature (WinVerifyTrust, the whole
// chain, no prompt).
#include "platform/installer_check.hpp"

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include "platform/files.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

bool installer_trusted(const std::filesystem::path& installer, std::string* why) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = installer.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (status == ERROR_SUCCESS) return true;
  if (why) {
    SetLastError(static_cast<DWORD>(status));
    *why = "the signature of " + utf8_of(installer.filename()) + " is not valid: " + last_error_text();
  }
  return false;
}

}  // namespace tolvane::platform
