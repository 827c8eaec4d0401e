// One handle opened for attributes only: FILE_BASIC_INFO gives the change time that only the
// system sets, BY_HANDLE_FILE_INFORMATION the volume serial number and the file id.
#include <windows.h>

#include "platform/file_stamp.hpp"
#include "platform/files.hpp"
#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

// FILETIME ticks (100 ns since 1601) as nanoseconds; the epoch only has to be the same each time.
std::int64_t nanoseconds(LARGE_INTEGER ticks) { return static_cast<std::int64_t>(ticks.QuadPart) * 100; }

}  // namespace

std::optional<FileStamp> stamp_of_handle(HANDLE h, const std::filesystem::path& path, bool follow_link) {
  FILE_BASIC_INFO basic{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandle(h, &info))
    return std::nullopt;
  const DWORD type = GetFileType(h);
  FileStamp stamp;
  // A link is told by its tag, as everywhere (a cloud placeholder is its own file): the handle's,
  // which is the entry looked at, and the name's, since Wine opens a folder link's target even
  // when asked for the link and shows the link only to a look by name.
  bool link = false;
  if (!follow_link) {
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      const auto seen = look_at_open(h);
      link = !seen || seen->is_link();
    }
    if (!link) {
      const auto self = stat_file(path, /*follow_link=*/false);
      link = self && self->kind == FileStat::Kind::Link;
    }
  }
  if (link) {
    stamp.kind = EntryKind::link;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    stamp.kind = EntryKind::folder;
  } else if (type == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)) {
    stamp.kind = EntryKind::regular;
  }
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.modified_ns = nanoseconds(basic.LastWriteTime);
  stamp.changed_ns = nanoseconds(basic.ChangeTime);
  stamp.device = info.dwVolumeSerialNumber;
  stamp.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return stamp;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path, bool follow_link) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  File held = File::adopt(reinterpret_cast<std::intptr_t>(h));
  return stamp_of_handle(h, path, follow_link);
}

}  // namespace tolvane::platform
