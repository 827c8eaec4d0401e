#include "platform/links.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "platform/linux/owners.hpp"
#include "platform/place_chain.hpp"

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

std::optional<LinkJudgement> foreign_link_on_way(const fs::path& path) {
  const auto failed = [](const fs::path& at) { return LinkJudgement{ForeignLink::LookFailed, at, {}, {}}; };
  std::error_code ec;
  const fs::path whole = fs::absolute(path, ec);
  if (ec) return failed(path);
  std::deque<fs::path> pending;
  for (const fs::path& part : whole.relative_path())
    if (!part.empty()) pending.push_back(part);
  fs::path resolved = "/";
  int links = 0;
  while (!pending.empty()) {
    const fs::path name = pending.front();
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    const fs::path next = resolved / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // nothing further to follow
      return failed(next);
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = next;
      continue;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      return LinkJudgement{ForeignLink::OtherOwner, next, {}, account_name(st.st_uid)};
    // The folder it stands in, and each above it: no other account may swap the link. (A sticky
    // folder keeps the user's link from others.)
    const PlaceChain chain = judge_place_chain(resolved / ".");
    if (chain.verdict == ChainVerdict::OpenAbove)
      return LinkJudgement{ForeignLink::OpenFolder, next, chain.blocking, chain.who};
    if (chain.verdict != ChainVerdict::Safe) return failed(next);
    // A loop leads nowhere: nothing is written through it, and the writer's own look says so.
    if (++links > 40) return std::nullopt;
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size() - 1);
    if (n < 0) return failed(next);
    const fs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
    if (to.is_absolute()) resolved = "/";
    std::vector<fs::path> parts;
    for (const fs::path& part : to.relative_path())
      if (!part.empty()) parts.push_back(part);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return std::nullopt;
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
