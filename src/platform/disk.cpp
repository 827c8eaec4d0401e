#include "platform/disk.hpp"

#include <functional>
#include <mutex>

#include "platform/files.hpp"
#include "platform/tree_removal.hpp"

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
  return remove_tree_checked(path, nullptr, ec) == TreeRemoval::Removed;
}

namespace {
std::mutex entering_mutex;
std::function<void(const fs::path&)> entering_hook;
}  // namespace

void before_entering_for_tests(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(entering_mutex);
  entering_hook = std::move(hook);
}

std::function<void(const fs::path&)> entering_hook_for_tests() {
  std::lock_guard lock(entering_mutex);
  return entering_hook;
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
