/*
 * Turns a single stat or lstat of a path into a FileStamp, so all its fields describe the same
 * moment's look at one inode.
 */
#include "platform/file_stamp.hpp"

#include <sys/stat.h>

namespace tolvane::platform {

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2'000'000'005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::regular;
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path, bool follow_link) {
  struct stat st {};
  // A dangling link gives nullopt when followed, but a stamp of kind link when not.
  if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.kind = kind_of(st.st_mode);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified_ns = nanoseconds(st.st_mtim);
  // Unlike the modification time, this one also moves on a chmod and cannot be set back through
  // utimensat.
  stamp.changed_ns = nanoseconds(st.st_ctim);
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.file_id = static_cast<std::uint64_t>(st.st_ino);
  return stamp;
}

}  // namespace tolvane::platform
