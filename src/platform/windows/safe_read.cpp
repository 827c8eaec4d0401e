#include "platform/safe_read.hpp"

#include <windows.h>

#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

File open_regular_file(const std::filesystem::path& path, bool follow_link, std::string* error) {
  // Without follow_link the entry itself is opened, so a link is seen as one and refused.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = last_error_text();
    return {};
  }
  File file = File::adopt(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) {
    if (error) *error = "is not a regular file";
    return {};
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (error) *error = std::make_error_code(std::errc::is_a_directory).message();
    return {};
  }
  if (!follow_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (error) *error = "is a link";
    return {};
  }
  return file;
}

}  // namespace tolvane::platform
