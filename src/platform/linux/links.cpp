#include "platform/links.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/disk.hpp"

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
  if (held_within_for_tests(from)) {
    ec = std::make_error_code(std::errc::device_or_resource_busy);
    return false;
  }
  fs::rename(from, to, ec);
  return !ec;
}

bool rename_to_new_name(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  // A file system without the flag: a second name, which the system never gives over an entry,
  // then the first one goes.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  if (::unlink(from.c_str()) != 0) {
    ec = std::error_code(errno, std::generic_category());
    ::unlink(to.c_str());
    return false;
  }
  return true;
}

}  // namespace tolvane::platform
