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

// As Windows deletes a tree: each entry it can, past one it cannot, the first refusal reported.
// A link is removed as itself: only a folder's own listing is entered.
void remove_below(const fs::path& path, EntryType type, std::error_code& first) {
  std::error_code ec;
  if (type == EntryType::Folder) {
    for (const auto& child : list_folder(path, ec)) remove_below(child.path, child.type, first);
  }
  if (!ec) remove_entry(path, ec);
  if (ec && !first) first = ec;
}

Look look_with(const fs::path& path, bool follow_link) {
  std::error_code ec;
  const auto st = stat_file(path, follow_link, ec);
  Look out;
  if (st) {
    out.type = type_of_stat(st);
    // A link followed still seen as one leads nowhere the system could reach.
    if (follow_link && out.type == EntryType::Link) out.type = EntryType::None;
  } else if (!is_no_entry(ec)) {
    out.error = ec ? ec : std::make_error_code(std::errc::io_error);
  }
  return out;
}

}  // namespace

Look look_at_path(const fs::path& path) { return look_with(path, /*follow_link=*/true); }

Look look_at_entry(const fs::path& path) { return look_with(path, /*follow_link=*/false); }

EntryType seen_entry_type(const fs::path& path) { return look_at_entry(path).type; }

bool remove_tree(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const EntryType type = seen_entry_type(path);
  if (type != EntryType::None) remove_below(path, type, ec);
  return !ec;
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
