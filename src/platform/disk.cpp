#include "platform/disk.hpp"

#include "platform/files.hpp"

namespace tolvane::platform {

namespace {

EntryType type_of_stat(const std::optional<FileStat>& st) {
  if (!st) return EntryType::None;
  switch (st->kind) {
    case FileStat::Kind::Regular:
      return EntryType::File;
    case FileStat::Kind::Directory:
      return EntryType::Folder;
    case FileStat::Kind::Link:
      return EntryType::Link;
    case FileStat::Kind::Other:
      break;
  }
  return EntryType::Other;
}

}  // namespace

EntryType entry_type(const fs::path& path) { return type_of_stat(stat_file(path, /*follow_link=*/false)); }

EntryType target_type(const fs::path& path) {
  const EntryType t = type_of_stat(stat_file(path, /*follow_link=*/true));
  return t == EntryType::Link ? EntryType::None : t;
}

std::optional<std::uint64_t> file_size(const fs::path& path) {
  const auto st = stat_file(path, /*follow_link=*/true);
  if (!st || st->kind != FileStat::Kind::Regular) return std::nullopt;
  return st->size;
}

std::optional<fs::file_time_type> modified_time(const fs::path& path) {
  const auto st = stat_file(path, /*follow_link=*/true);
  if (!st) return std::nullopt;
  return st->mtime;
}

}  // namespace tolvane::platform
