// An update installer runs only with a valid Authenticode signature (WinVerifyTrust, the whole
// chain, no prompt), and starts through the shell, which shows the elevation prompt it may need.
#include "platform/installer_check.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <softpub.h>
#include <wintrust.h>

#include "platform/files.hpp"
#include "platform/windows/spawn.hpp"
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

bool start_installer(const std::filesystem::path& installer, const std::vector<std::string>& args,
                     std::string* error) {
  // CreateProcessW refuses a program whose manifest asks for administrator rights (error 740);
  // the shell asks the player instead. The arguments are quoted as for CreateProcessW.
  std::wstring parameters;
  for (const auto& arg : args) {
    if (!parameters.empty()) parameters += L' ';
    parameters += detail::quote_argument(widen(arg));
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the start is complete when the call returns, on a thread without a message loop;
  // FLAG_NO_UI: a failure comes back as an error for the page, never as the shell's own box.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = installer.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  // The shell may hand the start to its COM parts; a task thread has not set COM up.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const bool started = ShellExecuteExW(&info);
  const std::string reason = started ? std::string() : last_error_text();
  if (SUCCEEDED(com)) CoUninitialize();
  if (started) return true;
  if (error) *error = reason;
  return false;
}

}  // namespace tolvane::platform
