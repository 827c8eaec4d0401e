// What the file system says about one entry, in one call: enough to tell that a file is the same
// file with the same content as when it was last looked at, without reading it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tolvane::platform {

enum class EntryKind { regular, folder, link, other };

// A change of content that keeps size and modification time (set back by any tool) still moves
// the change time, which only the system sets, or the identity, when the file was replaced.
// Linux: st_ctim, st_dev and st_ino; Windows: ChangeTime, the volume serial number and the file id.
struct FileStamp {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  bool operator==(const FileStamp&) const = default;
};

// Nothing when the entry cannot be looked at. With follow_link false a link is described itself.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path, bool follow_link);

}  // namespace tolvane::platform
