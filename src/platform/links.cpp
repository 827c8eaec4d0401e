#include "platform/links.hpp"

#include "platform/files.hpp"

namespace tolvane::platform {

EntryType entry_type(const fs::path& path) {
  const auto st = stat_file(path, /*follow_link=*/false);
  if (!st) return EntryType::None;
  switch (st->kind) {
    case FileStat::Kind::Regular: return EntryType::File;
    case FileStat::Kind::Directory: return EntryType::Folder;
    case FileStat::Kind::Link: return EntryType::Link;
    case FileStat::Kind::Other: break;
  }
  return EntryType::Other;
}

}  // namespace tolvane::platform
