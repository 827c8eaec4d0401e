#include "platform/machine_guid.hpp"

#include <windows.h>

#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

std::optional<std::string> read_machine_guid_raw() {
  // The 64-bit view: a 32-bit view of this key has no MachineGuid.
  wchar_t buf[128];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::string text = narrow(buf);
  const auto a = text.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::nullopt;
  const auto b = text.find_last_not_of(" \t\r\n");
  return text.substr(a, b - a + 1);
}

}  // namespace tolvane::platform
