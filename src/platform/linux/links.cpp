#include "platform/links.hpp"

namespace tolvane::platform {

std::optional<fs::path> resolve_links(const fs::path& path) {
  std::error_code ec;
  const fs::path whole = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // The longest part that exists is resolved by the system; what is missing is appended.
  fs::path existing = whole;
  fs::path rest;
  while (!fs::exists(fs::status(existing, ec))) {
    // A link that leads nowhere (or round in a loop): where it would lead cannot be told, and a
    // path through it must not pass for the link's own place.
    if (fs::is_symlink(fs::symlink_status(existing, ec))) return std::nullopt;
    if (!existing.has_relative_path()) return whole.lexically_normal();
    // Appending an empty path would leave a separator after the name.
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  // A ".." after a missing folder would cancel it as written, and a link after it would never be
  // resolved: the system itself finds no such path.
  for (const auto& part : rest) {
    if (part == "..") return std::nullopt;
  }
  const fs::path real = fs::canonical(existing, ec);
  if (ec) return std::nullopt;
  return rest.empty() ? real : (real / rest).lexically_normal();
}

bool rename_path(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::rename(from, to, ec);
  return !ec;
}

}  // namespace tolvane::platform
