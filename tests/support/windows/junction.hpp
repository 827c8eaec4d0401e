// A junction made for a test, shared by the Windows test programs.
#pragma once
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::test {

// A junction needs no privilege on Windows: a folder carrying a mount-point reparse point. Wine 8
// refuses FSCTL_SET_REPARSE_POINT.
inline bool make_junction(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    RemoveDirectoryW(link.c_str());
    return false;
  }
  const std::wstring print = std::filesystem::absolute(target).wstring();
  const std::wstring substitute = L"\\??\\" + print;
  // The mount-point layout: tag, data length, reserved, then four offsets and lengths and the two
  // names, each ending in a NUL.
  const WORD sub_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const WORD print_bytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
  const WORD data_bytes = static_cast<WORD>(4 * sizeof(WORD) + sub_bytes + print_bytes + 2 * sizeof(wchar_t));
  std::vector<unsigned char> buffer(8 + data_bytes);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  const WORD header[6] = {data_bytes, 0, 0, sub_bytes, static_cast<WORD>(sub_bytes + sizeof(wchar_t)), print_bytes};
  std::memcpy(buffer.data(), &tag, 4);
  std::memcpy(buffer.data() + 4, header, sizeof header);
  std::memcpy(buffer.data() + 16, substitute.c_str(), sub_bytes + sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + sub_bytes + sizeof(wchar_t), print.c_str(), print_bytes + sizeof(wchar_t));
  DWORD returned = 0;
  const bool ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  nullptr, 0, &returned, nullptr);
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok;
}

}  // namespace tolvane::test
