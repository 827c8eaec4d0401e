#include "platform/safe_read.hpp"

#include <windows.h>

#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

File open_regular_file(const std::filesystem::path& path, bool follow_link, std::string* error) {
  return open_regular_with(path, follow_link, error, look_at_open, GetFileInformationByHandle);
}

File open_regular_with(const std::filesystem::path& path, bool follow_link, std::string* error,
                       HandleLookCall look, HandleInfoCall describe) {
  const std::wstring name = long_path(path);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const auto open = [&](DWORD flags) {
    return CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  };
  const auto refuse = [&](std::string reason) {
    if (error) *error = std::move(reason);
    return File{};
  };
  // Without follow_link the entry itself is opened, so a link is seen as one and refused.
  HANDLE h = open(follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return refuse(last_error_text());
  File file = File::adopt(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !describe(h, &info)) return refuse("is not a regular file");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return refuse(std::make_error_code(std::errc::is_a_directory).message());
  // Only a reparse point can be a link: a plain file is never asked for a tag, which a file
  // system or a filter may refuse to give.
  if (!follow_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    const auto seen = look(h);
    if (!seen || seen->is_link()) return refuse("is a link");
    // Any other reparse point (a synchronised folder's placeholder, a deduplicated or compressed
    // file) is the file it stands for, and its driver gives the content only to a handle opened
    // through it. Opened so again, it must still be the same file: no link came in its place.
    if (seen->is_reparse_point()) {
      HANDLE through = open(0);
      if (through == INVALID_HANDLE_VALUE) return refuse(last_error_text());
      File reopened = File::adopt(reinterpret_cast<std::intptr_t>(through));
      BY_HANDLE_FILE_INFORMATION again{};
      if (!GetFileInformationByHandle(through, &again) ||
          again.dwVolumeSerialNumber != info.dwVolumeSerialNumber ||
          again.nFileIndexHigh != info.nFileIndexHigh || again.nFileIndexLow != info.nFileIndexLow)
        return refuse("is a link");
      return reopened;
    }
  }
  return file;
}

}  // namespace tolvane::platform
