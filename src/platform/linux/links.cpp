#include "platform/links.hpp"

namespace tolvane::platform {

std::optional<fs::path> resolve_links(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  return real;
}

// libstdc++ on Linux looks at links with lstat: remove_all removes a link as itself.
bool remove_tree(const fs::path& path, std::error_code& ec) {
  fs::remove_all(path, ec);
  return !ec;
}

bool rename_path(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::rename(from, to, ec);
  return !ec;
}

}  // namespace tolvane::platform
